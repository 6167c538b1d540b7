#include "lagcorr/linear_lag_call.h"

#include <cstdio>

#include "core/analysis_call.h"
#include "core/call_files.h"
#include "core/call_memory.h"
#include "core/frame_set.h"
#include "core/marshalling.h"
#include "core/refusal.h"
#include "core/result_codes.h"
#include "lagcorr/linear_lag.h"

namespace xop {

namespace {

// The correlation and trace loop, with the output files already created.
int32_t correlate_pairs(const LagPairs& pairs, const FrameSet& window, int32_t width, int32_t p7, int32_t lags,
                        CallFile& trace_file, CallFile& corr_file) {
    const auto n = static_cast<std::size_t>(window.count());
    Array<float> record;
    if (!record.allocate(static_cast<std::size_t>(lags), false)) {
        return refuse(kNoMemory, "no memory for the correlation record of %d lags", static_cast<int>(lags));
    }
    Array<int64_t> twave, tpwave;
    Array<int32_t> tpwave32;
    if (int32_t code = allocate_working_array(twave, n, "twave", "\n Failed to allocate twave")) return code;
    if (int32_t code = allocate_working_array(tpwave32, n, "tpwave32", "\n Failed to allocate twave")) return code;
    if (int32_t code = allocate_working_array(tpwave, n, "tpwave", "\n Failed to allocate tpwave")) return code;

    const LagTraces traces{twave.span(), tpwave.span(), tpwave32.span()};
    const std::size_t trace_bytes = n * sizeof(int32_t);
    const std::size_t record_bytes = record.size() * sizeof(float);
    // Each end is the previous one plus a record that was written, so it
    // stays below the size of a file that exists.
    int64_t trace_end = 0, corr_end = 0;
    for (std::size_t k = 0; k < pairs.count; ++k) {
        twave.fill_zero();
        tpwave.fill_zero();
        std::printf("kkk\n");
        record.fill_zero();
        pairs.build(k, window.frames(), width, p7, traces);
        trace_end += static_cast<int64_t>(trace_bytes);
        if (int32_t code = write_record(trace_file, tpwave32.data(), trace_bytes, trace_end, "trace file")) return code;
        linear_lag_corr(twave.span(), tpwave.span(), record.span());
        corr_end += static_cast<int64_t>(record_bytes);
        if (int32_t code = write_record(corr_file, record.data(), record_bytes, corr_end, "correlation file")) {
            return code;
        }
    }
    return kOk;
}

int32_t run(RegionParams* p, const ReaderVariant& variant, const LagPairs& pairs, Handle& result) {
    if (int32_t code = build_result_string({p->p1, p->p2, p->p3}, result)) return code;

    int32_t first = 0, last = 0, p7 = 0, lags = 0;
    if (int32_t code = truncate_params({p->p4, p->p5, p->p7, p->p8}, {&first, &last, &p7, &lags}, {4, 5, 7, 8})) {
        return code;
    }

    PathBuffer trialstring;
    PathBuffer trialstring1;
    PathBuffer trialstring2;
    if (int32_t code = copy_path_strings(
            {{p->p1, &trialstring, 1}, {p->p2, &trialstring1, 2}, {p->p3, &trialstring2, 3}})) {
        return code;
    }
    if (int32_t code = check_output_paths(trialstring, {trialstring2, trialstring1})) return code;

    CallFile trace_file;
    if (int32_t code = create_output(trace_file, trialstring2, "trace file")) return code;

    CallFile corr_file;
    TiffStackReader reader;
    FrameSet window;
    WindowSteps steps;
    steps.check = [&](const TiffStackReader& r) -> int32_t {
        if (int32_t code = check_at_least_one(lags, kLevelCountInvalid, "the number of lags L")) return code;
        return pairs.check ? pairs.check(r.tiffh.width, r.tiffh.height, p7) : kOk;
    };
    steps.after_alloc = [&]() { return create_output(corr_file, trialstring1, "correlation file"); };
    if (int32_t code = read_frame_window(trialstring, variant, first, last, p->p6, reader, window, steps)) {
        return code;
    }
    const int32_t width = reader.tiffh.width;

    if (int32_t code = correlate_pairs(pairs, window, width, p7, lags, trace_file, corr_file)) return code;

    if (int32_t code = close_output(corr_file, "correlation file")) return code;
    if (int32_t code = close_output(trace_file, "trace file")) return code;
    return kOk;
}

}  // namespace

int32_t run_linear_lag_call(RegionParams* p, const ReaderVariant& variant, const LagPairs& pairs) {
    return run_string_call({p->p1, p->p2, p->p3}, p->result,
                           [&](Handle& result) { return run(p, variant, pairs, result); });
}

}  // namespace xop
