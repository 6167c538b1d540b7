/*
 * Describes a box-pair correlation as one PairCall of plain values and callbacks and hands it to
 * run_pair_call, whose return code becomes the result. The callbacks check the parameters against
 * the scanned stack, form the box traces and correlate them. They capture the parameters and the
 * one BoxTraceBatches object by reference, so both must live until run_pair_call returns.
 */
#include "boxcorr/box_pair_calls.h"

#include "core/call/analysis_call.h"
#include "core/call/pair_call.h"
#include "core/report/result_codes.h"
#include "core/traces/box_traces.h"

namespace xop {

int32_t run_box_pairs(const BoxPairCall& c) {
    const bool with_error = c.mode == MultiTauMode::error_estimate;
    // The error file stands last so that shortening the span from 3 entries to 2 drops it and
    // nothing else.
    const OutputFile outputs[] = {
        {Output::trace, c.trace_path, Created::before_stack_read},
        {Output::correlation, c.correlation_path, Created::after_window_alloc},
        {Output::error, c.error_path, Created::after_window_alloc},
    };
    BoxTraceBatches boxes(c.corners1, c.corners2);
    const PairCall call{
        .reader = c.reader,
        .stack_path = c.stack_path,
        .outputs = std::span<const OutputFile>(outputs, with_error ? 3 : 2),
        .first = c.first,
        .last = c.last,
        .background = c.background,
        .pairs = c.corners1.size(),
        .records = {.length = multi_tau_slots(c.m, c.L),
                    .error = with_error,
                    .name = "working array CorrelationRecord",
                    .error_name = "working array ErrorRecord",
                    .unit = "elements"},
        .multi_tau = true,
        .check = [&](const TiffStackReader& r) -> int32_t {
            // The first nonzero code ends the checks. In a 64 x 64 frame with s = 4, corner 60
            // fits, but corner 61 is refused because 61 + 4 = 65 passes the right edge.
            const int32_t W = r.tiffh.width, H = r.tiffh.height;
            if (int32_t code = check_boxes(c.corners1, c.s, W, H, c.wave1_param)) return code;
            if (int32_t code = check_boxes(c.corners2, c.s, W, H, c.wave2_param)) return code;
            if (int32_t code = check_at_least_one(c.m, kLagCountInvalid, "the number of lags per level")) return code;
            return check_at_least_one(c.L, kLevelCountInvalid, "the number of levels");
        },
        .batch = [&](std::size_t k0, std::span<const uint16_t* const> frames, int32_t width, std::size_t& count) {
            return boxes.build(k0, frames, width, c.s, count);
        },
        .traces = [&](std::size_t j, std::span<int64_t> twave, std::span<int64_t> tpwave) {
            boxes.traces(j, twave, tpwave);
        },
        .correlate = [&](PairArrays& a) {
            // The same mode sets with_error, so the correlator runs in its error mode exactly when
            // an error record and file are requested.
            multi_tau_correlate(a.twave.span(), a.tpwave.span(), box_scale(c.m, c.L), c.mode,
                                {a.twave3.span(), a.tpwave3.span(), a.twave2.span(), a.tpwave2.span()},
                                a.correlation.span(), a.error.span());
        },
    };
    return run_pair_call(call);
}

}  // namespace xop
