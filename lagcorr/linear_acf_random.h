// linear_acf_random, the analysis function of the regionlag plug-in: the
// cross-correlation of two pixel regions of any shape on L lags one frame
// apart.
//
//   string linear_acf_random(string stackPath, string corrPath, string tracePath,
//                            double first, double last, double background,
//                            double unused, double L, wave region1, wave region2)
//
// Each region is a wave of linear pixel indices (row x width + column); a
// pixel listed twice counts twice. Over frames first..last (1-based) with
// the background subtracted, region 1 gives the leading trace and region 2
// the delayed one. The trace file receives region 2's trace, N 32-bit
// integers (the low 32 bits of each sum); the correlation file the L 32-bit
// floats G(0) .. G(L-1) of linear_lag_corr. Parameter 7 is truncated like
// the other integers and otherwise has no effect. The result is the three
// paths joined.
#pragma once

#include <cstdint>

#include "core/call/call_table.h"
#include "core/report/console_messages.h"
#include "core/report/result_codes.h"

inline constexpr xop::CallTable kLinearAcfRandom{
    .name = "linear_acf_random",
    .deliverable = xop::Deliverable::regionlag,
    .params = {xop::ResultType::string,
               {xop::Role::stack, xop::Role::correlation, xop::Role::trace, xop::Role::first, xop::Role::last,
                xop::Role::background, xop::Role::unused, xop::Role::L, xop::Role::wave1, xop::Role::wave2}},
    .outputs = {{xop::Role::trace, xop::Created::before_stack_read},
                {xop::Role::correlation, xop::Created::after_window_alloc}},
    .pairs = xop::Pairs::regions,
    .checks = {{.kind = xop::Check::at_least_one, .role = xop::Role::L, .code = xop::kLevelCountInvalid,
                .what = "the number of lags L"},
               {.kind = xop::Check::pixels, .role = xop::Role::wave1},
               {.kind = xop::Check::pixels, .role = xop::Role::wave2}},
    .correlator = xop::Correlator::linear,
    .marks = {.pair = {xop::console::kMarkKkk}},
};
int32_t linear_acf_random(void* block);
