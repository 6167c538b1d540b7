#include "boxcorr/box_pair_calls.h"

#include <cstdio>

#include "core/box_traces.h"
#include "core/analysis_call.h"
#include "core/call_files.h"
#include "core/call_memory.h"
#include "core/refusal.h"
#include "core/result_codes.h"

namespace xop {

namespace {

// The working arrays of one call, in the order of their allocation.
struct WorkingArrays {
    Array<float> correlation;  // CorrelationRecord
    Array<float> error;        // ErrorRecord (error-estimating mode)
    Array<int64_t> twave;
    Array<int32_t> tpwave32;
    Array<int64_t> tpwave;
    Array<int64_t> twave3;
    Array<int64_t> tpwave3;
    Array<int64_t> twave2;
    Array<int64_t> tpwave2;
};

int32_t allocate_working_arrays(WorkingArrays& w, std::size_t N, int64_t R, bool with_error) {
    // The records are cleared before every pair, not at allocation, and have
    // no message of their own. A record length beyond the address space counts
    // as a failed allocation.
    const auto slots = static_cast<std::size_t>(R);
    if (static_cast<uint64_t>(R) > SIZE_MAX / sizeof(float) || !w.correlation.allocate(slots, false)) {
        return working_array_lost("CorrelationRecord", slots, "");
    }
    if (with_error && !w.error.allocate(slots, false)) return working_array_lost("ErrorRecord", slots, "");
    if (int32_t code = allocate_working_array(w.twave, N, "twave", "\n Failed to allocate twave")) return code;
    if (int32_t code = allocate_working_array(w.tpwave32, N, "tpwave32", "\n Failed to allocate twave")) return code;
    if (int32_t code = allocate_working_array(w.tpwave, N, "tpwave", "\n Failed to allocate tpwave")) return code;
    if (int32_t code = allocate_working_array(w.twave3, N, "twave3", "\n Failed to allocate twave3")) return code;
    if (int32_t code = allocate_working_array(w.tpwave3, N, "tpwave3", "\n Failed to allocate tpwave3")) return code;
    if (int32_t code = allocate_working_array(w.twave2, N / 2, "twave2", "\n Failed to allocate twave2")) return code;
    return allocate_working_array(w.tpwave2, N / 2, "tpwave2", "\n Failed to allocate tpwave2");
}

int32_t check_parameters(const BoxPairCall& c, const TiffStackReader& reader) {
    const int32_t W = reader.tiffh.width, H = reader.tiffh.height;
    if (int32_t code = check_boxes(c.corners1, c.s, W, H, c.wave1_param)) return code;
    if (int32_t code = check_boxes(c.corners2, c.s, W, H, c.wave2_param)) return code;
    if (int32_t code = check_at_least_one(c.m, kLagCountInvalid, "the number of lags per level")) return code;
    return check_at_least_one(c.L, kLevelCountInvalid, "the number of levels");
}

}  // namespace

int32_t run_box_pairs(const BoxPairCall& c) {
    const bool with_error = c.mode == MultiTauMode::error_estimate;
    if (int32_t code = with_error ? check_output_paths(c.stack_path, {c.trace_path, c.correlation_path, c.error_path})
                                  : check_output_paths(c.stack_path, {c.trace_path, c.correlation_path})) {
        return code;
    }

    CallFile trace_file, correlation_file, error_file;
    if (int32_t code = create_output(trace_file, c.trace_path, "trace file")) return code;

    TiffStackReader reader;
    FrameSet window;
    const WindowSteps steps{
        [&](const TiffStackReader& r) { return check_parameters(c, r); },
        [&]() -> int32_t {
            if (int32_t code = create_output(correlation_file, c.correlation_path, "correlation file")) return code;
            return with_error ? create_output(error_file, c.error_path, "error file") : kOk;
        },
    };
    if (int32_t code = read_frame_window(c.stack_path, c.reader, c.first, c.last, c.background, reader, window, steps)) {
        return code;
    }

    const int64_t N = static_cast<int64_t>(c.last) - c.first + 1;
    const int64_t R = multi_tau_slots(c.m, c.L);
    WorkingArrays w;
    if (int32_t code = allocate_working_arrays(w, static_cast<std::size_t>(N), R, with_error)) return code;
    std::printf("\nCompleted the declaration");

    const auto frames = window.frames();
    const int32_t W = reader.tiffh.width;
    const auto trace_bytes = static_cast<std::size_t>(N) * sizeof(int32_t);
    const auto record_bytes = static_cast<std::size_t>(R) * sizeof(float);
    int64_t trace_end = 0, record_end = 0;
    for (std::size_t k = 0; k < c.corners1.size(); ++k) {
        std::printf("a\n");
        std::printf("b\n");
        w.twave3.fill_zero();
        w.tpwave3.fill_zero();
        w.twave.fill_zero();
        w.tpwave.fill_zero();
        std::printf("kkk\n");
        w.twave2.fill_zero();
        w.tpwave2.fill_zero();
        w.correlation.fill_zero();  // all bits zero: 0.0f
        w.error.fill_zero();

        box_traces(frames, W, c.corners1[k], c.corners2[k], c.s, w.twave.span(), w.tpwave.span(), w.tpwave32.span());
        trace_end += static_cast<int64_t>(trace_bytes);
        if (int32_t code = write_record(trace_file, w.tpwave32.data(), trace_bytes, trace_end, "trace file")) return code;

        multi_tau_correlate(w.twave.span(), w.tpwave.span(), box_scale(c.m, c.L), c.mode,
                            {w.twave3.span(), w.tpwave3.span(), w.twave2.span(), w.tpwave2.span()},
                            w.correlation.span(), w.error.span());
        record_end += static_cast<int64_t>(record_bytes);
        if (int32_t code = write_record(correlation_file, w.correlation.data(), record_bytes, record_end, "correlation file")) {
            return code;
        }
        if (with_error) {
            if (int32_t code = write_record(error_file, w.error.data(), record_bytes, record_end, "error file")) return code;
        }
    }

    if (int32_t code = close_output(correlation_file, "correlation file")) return code;
    if (int32_t code = close_output(trace_file, "trace file")) return code;
    if (with_error) return close_output(error_file, "error file");
    return kOk;
}

}  // namespace xop
