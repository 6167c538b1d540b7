#include "regioncorr/randomshape_program.h"

#include <cstdio>
#include <limits>

#include "core/analysis_call.h"
#include "core/call_files.h"
#include "core/call_memory.h"
#include "core/frame_set.h"
#include "core/marshalling.h"
#include "core/refusal.h"
#include "core/region_traces.h"
#include "core/result_codes.h"
#include "core/tiff_stack_reader.h"
#include "core/xop_toolkit.h"
#include "regioncorr/eight_lag.h"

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

    PathBuffer trialstring;
    PathBuffer trialstring1;
    PathBuffer trialstring2;
    if (int32_t code = copy_path_strings({{p->p1, &trialstring, 1}, {p->p2, &trialstring1, 2}, {p->p3, &trialstring2, 3}})) {
        return code;
    }
    // The trace file is created before the stack is read: an output that
    // names the stack would destroy it.
    if (int32_t code = check_output_paths(trialstring, {trialstring1, trialstring2})) return code;

    CallFile trace_file;
    CallFile corr_file;
    if (int32_t code = create_output(trace_file, trialstring2, "trace file")) return code;

    TiffStackReader reader;
    FrameSet window;
    WindowSteps steps;
    steps.check = [&](const TiffStackReader& r) -> int32_t {
        const int32_t width = r.tiffh.width;
        const int32_t height = r.tiffh.height;
        if (int32_t code = check_region(region_a.span(), width, height, 9)) return code;
        if (int32_t code = check_region(region_b.span(), width, height, 10)) return code;
        if (int32_t code = check_at_least_one(m, kLagCountInvalid, "the number of lags on the first level")) return code;
        if (int32_t code = check_at_least_one(levels, kLevelCountInvalid, "the number of levels")) return code;
        const int32_t frames = last - first + 1;
        if (int32_t code = check_trace_range(static_cast<int32_t>(region_a.size()), frames, 9)) return code;
        return check_trace_range(static_cast<int32_t>(region_b.size()), frames, 10);
    };
    steps.after_alloc = [&]() { return create_output(corr_file, trialstring1, "correlation file"); };
    if (int32_t code = read_frame_window(trialstring, kReader, first, last, p->p6, reader, window, steps)) {
        return code;
    }

    const auto n = static_cast<std::size_t>(last - first + 1);
    const std::size_t half = n / 2;
    // m + 8 x (L - 1) values; in 64 bits, since it need not fit in 32.
    const int64_t values = xop::eight_lag_values(m, levels);
    if (static_cast<uint64_t>(values) > std::numeric_limits<std::size_t>::max() / sizeof(float)) {
        return refuse(kNoMemory, "no memory for %lld correlation values", static_cast<long long>(values));
    }

    Array<float> corr;
    Array<int64_t> twave, tpwave, twave3, tpwave3, twave2, tpwave2;
    Array<int32_t> tpwave32;
    if (!corr.allocate(static_cast<std::size_t>(values), false)) {
        return refuse(kNoMemory, "no memory for %lld correlation values", static_cast<long long>(values));
    }
    if (int32_t code = allocate_working_array(twave, n, "twave", "\n Failed to allocate twave")) return code;
    if (int32_t code = allocate_working_array(tpwave32, n, "tpwave32", "\n Failed to allocate twave")) return code;
    if (int32_t code = allocate_working_array(tpwave, n, "tpwave", "\n Failed to allocate tpwave")) return code;
    if (int32_t code = allocate_working_array(twave3, n, "twave3", "\n Failed to allocate twave3")) return code;
    if (int32_t code = allocate_working_array(tpwave3, n, "tpwave3", "\n Failed to allocate tpwave3")) return code;
    if (int32_t code = allocate_working_array(twave2, half, "twave2", "\n Failed to allocate twave2")) return code;
    if (int32_t code = allocate_working_array(tpwave2, half, "tpwave2", "\n Failed to allocate tpwave2")) return code;
    std::printf("\nCompleted the declaration");

    std::printf("a\n");
    std::printf("b\n");
    twave3.fill_zero();
    tpwave3.fill_zero();
    twave.fill_zero();
    tpwave.fill_zero();
    std::printf("kkk\n");
    twave2.fill_zero();
    tpwave2.fill_zero();
    corr.fill_zero();

    add_region_trace(window.frames(), region_a.span(), twave.span());
    add_region_trace(window.frames(), region_b.span(), tpwave.span());
    low_words(tpwave.span(), tpwave32.span());
    const auto trace_bytes = n * sizeof(int32_t);
    if (int32_t code = write_record(trace_file, tpwave32.data(), trace_bytes, static_cast<int64_t>(trace_bytes), "trace file")) {
        return code;
    }

    xop::eight_lag_correlate(twave.span(), tpwave.span(), m, levels, twave3.span(), tpwave3.span(),
                                    twave2.span(), tpwave2.span(), corr.span());
    const auto corr_bytes = corr.size() * sizeof(float);
    if (int32_t code = write_record(corr_file, corr.data(), corr_bytes, static_cast<int64_t>(corr_bytes), "correlation file")) {
        return code;
    }

    if (int32_t code = close_output(corr_file, "correlation file")) return code;
    if (int32_t code = close_output(trace_file, "trace file")) return code;

    return kOk;
}

}  // namespace

int32_t randomshape_program(RegionParams* p) {
    if (int32_t code = check_string_params({p->p1, p->p2, p->p3})) return code;
    return run_string_call({p->p1, p->p2, p->p3}, p->result,
                           [p](Handle& result) { return marshal_and_run(p, result); });
}
