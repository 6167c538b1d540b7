// tif_program, the analysis function of the boxcorr plug-in: for every pair
// of square boxes, the second box's intensity trace and the multi-tau
// cross-correlation of the two traces, from exact integer sums.
//
//   string tif_program(string stackPath, string correlationPath, string tracePath,
//                      double first, double last, double background,
//                      double s, double m, double L, wave corners1, wave corners2)
//
// The same work as tif_program_s (boxcorr/tif_program_s.h) without the error
// file, with the correlator in its exact mode; the trace file is the same
// byte for byte. The result string joins stackPath, correlationPath and
// tracePath.
#pragma once

#include <cstdint>

#include "core/call/call_table.h"
#include "core/report/console_messages.h"
#include "core/report/result_codes.h"

inline constexpr xop::CallTable kTifProgram{
    .name = "tif_program",
    .deliverable = xop::Deliverable::boxcorr,
    .params = {xop::ResultType::string,
               {xop::Role::stack, xop::Role::correlation, xop::Role::trace, xop::Role::first, xop::Role::last,
                xop::Role::background, xop::Role::side, xop::Role::m, xop::Role::L, xop::Role::wave1,
                xop::Role::wave2}},
    .outputs = {{xop::Role::trace, xop::Created::before_stack_read},
                {xop::Role::correlation, xop::Created::after_window_alloc}},
    .pairs = xop::Pairs::boxes,
    .checks = {{.kind = xop::Check::pixels, .role = xop::Role::wave1},
               {.kind = xop::Check::pixels, .role = xop::Role::wave2},
               {.kind = xop::Check::at_least_one, .role = xop::Role::m, .code = xop::kLagCountInvalid,
                .what = "the number of lags per level"},
               {.kind = xop::Check::at_least_one, .role = xop::Role::L, .code = xop::kLevelCountInvalid,
                .what = "the number of levels"}},
    .correlator = xop::Correlator::multi_tau_exact,
    .marks = {.arrays_ready = xop::console::kDeclarationCompleted,
              .pair = {xop::console::kMarkA, xop::console::kMarkB, xop::console::kMarkKkk}},
};
int32_t tif_program(void* block);
