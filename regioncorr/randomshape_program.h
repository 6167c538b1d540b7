// randomshape_program, the analysis function of the regioncorr plug-in: the
// cross-correlation of the intensity traces of two pixel regions of any shape
// on the eight-lag multi-tau scale (eight_lag.h).
//
//   string randomshape_program(string stackPath, string corrPath, string tracePath,
//                              double first, double last, double background,
//                              double m, double L, wave regionA, wave regionB)
//
// Frames first..last of the stack (1-based) with the background subtracted;
// each region is a wave of linear pixel indices (row x width + column), read
// with its own number of points; a pixel listed twice counts twice. The trace
// file receives region B's trace as N raw 32-bit integers (the low 32 bits of
// each sum), the correlation file the m + 8 x (L - 1) raw 32-bit floats of
// eight_lag_correlate with A leading. The result is the three paths joined.
#pragma once

#include <cstdint>

#include "core/call/call_table.h"
#include "core/report/console_messages.h"
#include "core/report/result_codes.h"

// The trace file is created before the stack is read, so an output that
// named the stack would destroy it: the road refuses that first.
inline constexpr xop::CallTable kRandomshapeProgram{
    .name = "randomshape_program",
    .deliverable = xop::Deliverable::regioncorr,
    .params = {xop::ResultType::string,
               {xop::Role::stack, xop::Role::correlation, xop::Role::trace, xop::Role::first, xop::Role::last,
                xop::Role::background, xop::Role::m, xop::Role::L, xop::Role::wave1, xop::Role::wave2}},
    .outputs = {{xop::Role::correlation, xop::Created::after_window_alloc},
                {xop::Role::trace, xop::Created::before_stack_read}},
    .pairs = xop::Pairs::regions,
    .checks = {{.kind = xop::Check::pixels, .role = xop::Role::wave1},
               {.kind = xop::Check::pixels, .role = xop::Role::wave2},
               {.kind = xop::Check::at_least_one, .role = xop::Role::m, .code = xop::kLagCountInvalid,
                .what = "the number of lags on the first level"},
               {.kind = xop::Check::at_least_one, .role = xop::Role::L, .code = xop::kLevelCountInvalid,
                .what = "the number of levels"},
               {.kind = xop::Check::region_sums, .role = xop::Role::wave1},
               {.kind = xop::Check::region_sums, .role = xop::Role::wave2}},
    .correlator = xop::Correlator::eight_lag,
    .marks = {.arrays_ready = xop::console::kDeclarationCompleted,
              .pair = {xop::console::kMarkA, xop::console::kMarkB, xop::console::kMarkKkk}},
};
int32_t randomshape_program(void* block);
