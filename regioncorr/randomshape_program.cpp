#include "regioncorr/randomshape_program.h"

#include <limits>

#include "core/call/analysis_call.h"
#include "core/call/pair_call.h"
#include "core/report/refusal.h"
#include "core/report/result_codes.h"
#include "core/tiff/tiff_stack_reader.h"
#include "core/traces/region_traces.h"
#include "core/xop/marshalling.h"
#include "core/xop/xop_toolkit.h"
#include "kernels/eight_lag.h"

using namespace xop;

namespace {

constexpr ReaderVariant kReader = reader_variant(Deliverable::regioncorr);

// A region trace entry is at most 65535 x (points of its wave); the sum of a
// whole trace, which bounds every binned value and every level sum of the
// correlator, stays below 2^63 when points x frames x 65535 does.
int32_t check_trace_range(int32_t points, int32_t frames, int param) {
    const int64_t additions = static_cast<int64_t>(points) * frames;  // both below 2^31
    if (additions > std::numeric_limits<int64_t>::max() / 65535) {
        return refuse(kRegionSumTooLarge, "index wave %d lists %d pixels; over %d frames their sums could leave the 64-bit range",
                      param, static_cast<int>(points), static_cast<int>(frames));
    }
    return kOk;
}

// The call after its string parameters are checked; builds the result
// string into `result`.
int32_t marshal_and_run(RegionParams* p, Handle& result) {
    PixelIndexList region_a;
    PixelIndexList region_b;
    if (int32_t code = convert_index_wave(p->p9, WavePoints(p->p9), region_a, 9)) return code;
    if (int32_t code = convert_index_wave(p->p10, WavePoints(p->p10), region_b, 10)) return code;

    if (int32_t code = build_result_string({p->p1, p->p2, p->p3}, result)) return code;

    int32_t first = 0, last = 0, m = 0, levels = 0;
    if (int32_t code = truncate_params({p->p4, p->p5, p->p7, p->p8}, {&first, &last, &m, &levels}, {4, 5, 7, 8})) {
        return code;
    }

    // The paths, by the names the plug-ins give them: trialstring the stack
    // (p1), trialstring1 the correlation file (p2), trialstring2 the trace
    // file (p3).
    PathBuffer trialstring;
    PathBuffer trialstring1;
    PathBuffer trialstring2;
    if (int32_t code = copy_path_strings({{p->p1, &trialstring}, {p->p2, &trialstring1}, {p->p3, &trialstring2}})) {
        return code;
    }

    // One pair: region A leading, region B delayed. The trace file is
    // created before the stack is read, so an output that named the stack
    // would destroy it: the road refuses that first.
    const OutputFile outputs[] = {
        {Output::correlation, trialstring1, Created::after_window_alloc},
        {Output::trace, trialstring2, Created::before_stack_read},
    };
    RegionPair regions{region_a.span(), region_b.span(), {}};
    const PairCall call{
        .reader = kReader,
        .stack_path = trialstring,
        .outputs = outputs,
        .first = first,
        .last = last,
        .background = p->p6,
        .pairs = 1,
        .records = {.length = eight_lag_values(m, levels)},
        .multi_tau = true,
        .check = [&](const TiffStackReader& r) -> int32_t {
            const int32_t width = r.tiffh.width;
            const int32_t height = r.tiffh.height;
            if (int32_t code = check_region(region_a.span(), width, height, 9)) return code;
            if (int32_t code = check_region(region_b.span(), width, height, 10)) return code;
            if (int32_t code = check_at_least_one(m, kLagCountInvalid, "the number of lags on the first level")) return code;
            if (int32_t code = check_at_least_one(levels, kLevelCountInvalid, "the number of levels")) return code;
            const int32_t frames = last - first + 1;
            if (int32_t code = check_trace_range(static_cast<int32_t>(region_a.size()), frames, 9)) return code;
            return check_trace_range(static_cast<int32_t>(region_b.size()), frames, 10);
        },
        .batch = [&](std::size_t, std::span<const uint16_t* const> frames, int32_t, std::size_t& count) {
            return regions.batch(frames, count);
        },
        .traces = [&](std::size_t, std::span<int64_t> twave, std::span<int64_t> tpwave) {
            regions.traces(twave, tpwave);
        },
        .correlate = [&](PairArrays& a) {
            eight_lag_correlate(a.twave.span(), a.tpwave.span(), m, levels, a.twave3.span(), a.tpwave3.span(),
                                a.twave2.span(), a.tpwave2.span(), a.correlation.span());
        },
    };
    return run_pair_call(call);
}

}  // namespace

int32_t randomshape_program(RegionParams* p) {
    if (int32_t code = check_string_params({p->p1, p->p2, p->p3})) return code;
    return run_string_call({p->p1, p->p2, p->p3}, p->result,
                           [p](Handle& result) { return marshal_and_run(p, result); });
}
