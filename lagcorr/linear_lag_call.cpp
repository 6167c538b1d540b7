/*
 * Carries a linear-lag analysis from its parameter block to its result string. The outer function
 * hands the strings and the result slot to run_string_call, whose callback prepares the parameters
 * and describes the work as a PairCall. The pair road then calls back into the caller's LagPairs
 * for checks, batches and traces, and into the linear-lag correlator for each record.
 */
#include "lagcorr/linear_lag_call.h"

#include "core/call/analysis_call.h"
#include "core/call/pair_call.h"
#include "core/report/result_codes.h"
#include "core/xop/marshalling.h"
#include "kernels/linear_lag.h"

namespace xop {

namespace {

int32_t run(RegionParams* p, const ReaderVariant& variant, const LagPairs& pairs, Handle& result) {
    if (int32_t code = build_result_string({p->p1, p->p2, p->p3}, result)) return code;

    int32_t first = 0, last = 0, p7 = 0, lags = 0;
    // p6, the background, is not in this list: it is passed on below as it stands in the block,
    // without truncation.
    if (int32_t code = truncate_params({p->p4, p->p5, p->p7, p->p8}, {&first, &last, &p7, &lags}, {4, 5, 7, 8})) {
        return code;
    }

    // The paths, by the names the plug-ins give them: trialstring the stack
    // (p1), trialstring1 the correlation file (p2), trialstring2 the trace
    // file (p3).
    PathBuffer trialstring;
    PathBuffer trialstring1;
    PathBuffer trialstring2;
    if (int32_t code = copy_path_strings(
            {{p->p1, &trialstring}, {p->p2, &trialstring1}, {p->p3, &trialstring2}})) {
        return code;
    }

    const OutputFile outputs[] = {
        {Output::trace, trialstring2, Created::before_stack_read},
        {Output::correlation, trialstring1, Created::after_window_alloc},
    };
    // The callbacks refer to p7, lags and pairs by reference, so this description must not be used
    // after run returns.
    const PairCall call{
        .reader = variant,
        .stack_path = trialstring,
        .outputs = outputs,
        .first = first,
        .last = last,
        .background = p->p6,
        .pairs = pairs.count,
        .records = {.length = lags, .unit = "lags"},
        .multi_tau = false,
        .check = [&](const TiffStackReader& r) -> int32_t {
            // L is tested before the pairs, so when both are bad the code for L is returned.
            // pairs.check may be left empty, but batch and traces are called without such a test
            // and must be set.
            if (int32_t code = check_at_least_one(lags, kLevelCountInvalid, "the number of lags L")) return code;
            return pairs.check ? pairs.check(r.tiffh.width, r.tiffh.height, p7) : kOk;
        },
        .batch = [&](std::size_t k0, std::span<const uint16_t* const> frames, int32_t width, std::size_t& count) {
            return pairs.batch(k0, frames, width, p7, count);
        },
        .traces = [&](std::size_t j, std::span<int64_t> twave, std::span<int64_t> tpwave) {
            pairs.traces(j, twave, tpwave);
        },
        .correlate = [](PairArrays& a) { linear_lag_corr(a.twave.span(), a.tpwave.span(), a.correlation.span()); },
    };
    return run_pair_call(call);
}

}  // namespace

int32_t run_linear_lag_call(RegionParams* p, const ReaderVariant& variant, const LagPairs& pairs) {
    // run fills a local handle reference supplied by run_string_call and does not write p->result
    // itself.
    return run_string_call({p->p1, p->p2, p->p3}, p->result,
                           [&](Handle& result) { return run(p, variant, pairs, result); });
}

}  // namespace xop
