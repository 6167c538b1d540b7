// tif_program_s, the analysis function of the boxcorr_err plug-in: for every
// pair of square boxes, the second box's intensity trace, the multi-tau
// cross-correlation of the two traces and the standard error of every value.
//
//   string tif_program_s(string errorPath, string stackPath, string correlationPath,
//                        string tracePath, double first, double last, double background,
//                        double s, double m, double L, wave corners1, wave corners2)
//
// Pair k takes point k of both index waves as the linear indices (row x width
// + column) of the top-left pixels of two s x s boxes. Over frames
// first..last (1-based) with the background subtracted, it appends to the
// trace file the N = last - first + 1 low 32-bit words of the second box's
// trace, and to the correlation and error files the R = (L - 1) m / 2 + m
// 32-bit floats of the correlation and its error, slot layout as in
// kernels/multi_tau.h. All files little-endian, records back to back. The
// result string joins stackPath, correlationPath, tracePath and errorPath.
#pragma once

#include <cstdint>

#include "core/call/call_table.h"
#include "core/report/console_messages.h"
#include "core/report/result_codes.h"

inline constexpr xop::CallTable kTifProgramS{
    .name = "tif_program_s",
    .deliverable = xop::Deliverable::boxcorr_err,
    .params = {xop::ResultType::string,
               {xop::Role::error, xop::Role::stack, xop::Role::correlation, xop::Role::trace, xop::Role::first,
                xop::Role::last, xop::Role::background, xop::Role::side, xop::Role::m, xop::Role::L,
                xop::Role::wave1, xop::Role::wave2}},
    .outputs = {{xop::Role::trace, xop::Created::before_stack_read},
                {xop::Role::correlation, xop::Created::after_window_alloc},
                {xop::Role::error, xop::Created::after_window_alloc}},
    .pairs = xop::Pairs::boxes,
    .checks = {{.kind = xop::Check::pixels, .role = xop::Role::wave1},
               {.kind = xop::Check::pixels, .role = xop::Role::wave2},
               {.kind = xop::Check::at_least_one, .role = xop::Role::m, .code = xop::kLagCountInvalid,
                .what = "the number of lags per level"},
               {.kind = xop::Check::at_least_one, .role = xop::Role::L, .code = xop::kLevelCountInvalid,
                .what = "the number of levels"}},
    .correlator = xop::Correlator::multi_tau_error,
    .marks = {.arrays_ready = xop::console::kDeclarationCompleted,
              .pair = {xop::console::kMarkA, xop::console::kMarkB, xop::console::kMarkKkk}},
};
int32_t tif_program_s(void* block);
