// linear_acf, the analysis function of the boxlag plug-in: for every pair of
// square boxes, the cross-correlation of their intensity traces on L lags
// one frame apart.
//
//   string linear_acf(string stackPath, string corrPath, string tracePath,
//                     double first, double last, double background,
//                     double s, double L, wave corners1, wave corners2)
//
// Pair k is made of point k of each wave: the linear indices (row x width +
// column) of the top-left pixels of two s x s boxes; wave 9 gives the number
// of pairs P, wave 10 must hold at least P points (more are neither used nor
// dumped). Over frames first..last (1-based) with the background subtracted,
// the first box gives the leading trace and the second the delayed one. Per
// pair, the trace file receives the second box's trace (N 32-bit integers,
// the low 32 bits of each sum) and the correlation file the L 32-bit floats
// G(0) .. G(L-1) of linear_lag_corr, records back to back in pair order.
//
// Before anything else is checked, each index list is dumped as text, one
// "%d" line per pair, into "array.txt" (wave 9) and "array1.txt" (wave 10)
// in the current directory, each announced with "\nSuccessfully created
// file"; a dump that cannot be written prints "\nFailed to open the file"
// and the call goes on. The result is the three paths joined.
#pragma once

#include <cstdint>

#include "core/call/call_table.h"
#include "core/report/console_messages.h"
#include "core/report/result_codes.h"

inline constexpr xop::CallTable kLinearAcf{
    .name = "linear_acf",
    .deliverable = xop::Deliverable::boxlag,
    .params = {xop::ResultType::string,
               {xop::Role::stack, xop::Role::correlation, xop::Role::trace, xop::Role::first, xop::Role::last,
                xop::Role::background, xop::Role::side, xop::Role::L, xop::Role::wave1, xop::Role::wave2}},
    .outputs = {{xop::Role::trace, xop::Created::before_stack_read},
                {xop::Role::correlation, xop::Created::after_window_alloc}},
    .pairs = xop::Pairs::boxes,
    .checks = {{.kind = xop::Check::at_least_one, .role = xop::Role::L, .code = xop::kLevelCountInvalid,
                .what = "the number of lags L"},
               {.kind = xop::Check::pixels, .role = xop::Role::wave1},
               {.kind = xop::Check::pixels, .role = xop::Role::wave2}},
    .correlator = xop::Correlator::linear,
    .marks = {.pair = {xop::console::kMarkKkk}},
    .dumps = {{xop::Role::wave1, "array.txt"}, {xop::Role::wave2, "array1.txt"}},
};
int32_t linear_acf(void* block);
