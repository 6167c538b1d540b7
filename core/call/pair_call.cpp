#include "core/call/pair_call.h"

#include <array>
#include <cstdint>
#include <limits>

#include "core/call/analysis_call.h"
#include "core/report/console_messages.h"
#include "core/report/refusal.h"
#include "core/report/result_codes.h"
#include "core/system/call_files.h"
#include "core/tiff/frame_set.h"
#include "core/traces/region_traces.h"

namespace xop {

namespace {

// A zero-filled working array of n elements, or its message and kNoMemory.
template <class T>
int32_t allocate_zeroed(Array<T>& array, std::size_t n, const char* name, const char* message) {
    if (array.allocate(n, true)) return kOk;
    console::say(message);
    return refuse(kNoMemory, "no memory for the working array %s of %zu elements", name, n);
}

// A record, not cleared: the road clears it before every pair.
int32_t allocate_record(Array<float>& record, int64_t length, const char* name, const char* unit) {
    if (length >= 0 && static_cast<uint64_t>(length) <= std::numeric_limits<std::size_t>::max() / sizeof(float) &&
        record.allocate(static_cast<std::size_t>(length), false)) {
        return kOk;
    }
    return refuse(kNoMemory, "no memory for the %s of %lld %s", name, static_cast<long long>(length), unit);
}

const char* output_name(Output role) {
    switch (role) {
        case Output::trace: return "trace file";
        case Output::correlation: return "correlation file";
        case Output::error: return "error file";
    }
    return "output file";
}

// The open output files of a call, by role.
struct OutputFiles {
    std::array<CallFile, 3> files;
    std::array<bool, 3> used = {false, false, false};

    CallFile& operator[](Output role) { return files[static_cast<std::size_t>(role)]; }
    bool has(Output role) const { return used[static_cast<std::size_t>(role)]; }

    // Creates, in order, the outputs of `call` that are created `when`.
    int32_t create(std::span<const OutputFile> outputs, Created when) {
        for (const OutputFile& out : outputs) {
            if (out.created != when) continue;
            used[static_cast<std::size_t>(out.role)] = true;
            if (int32_t code = create_output((*this)[out.role], out.path, output_name(out.role))) return code;
        }
        return kOk;
    }
};

}  // namespace

int32_t allocate_pair_arrays(const PairArraySizes& sizes, PairArrays& a) {
    const PairRecords& r = sizes.records;
    const std::size_t n = sizes.frames;
    if (int32_t code = allocate_record(a.correlation, r.length, r.name, r.unit)) return code;
    if (r.error) {
        if (int32_t code = allocate_record(a.error, r.length, r.error_name, r.unit)) return code;
    }
    if (int32_t code = allocate_zeroed(a.twave, n, "twave", console::kTwaveLost)) return code;
    if (int32_t code = allocate_zeroed(a.tpwave32, n, "tpwave32", console::kTpwave32Lost)) return code;
    if (int32_t code = allocate_zeroed(a.tpwave, n, "tpwave", console::kTpwaveLost)) return code;
    if (!sizes.level_arrays) return kOk;
    if (int32_t code = allocate_zeroed(a.twave3, n, "twave3", console::kTwave3Lost)) return code;
    if (int32_t code = allocate_zeroed(a.tpwave3, n, "tpwave3", console::kTpwave3Lost)) return code;
    if (int32_t code = allocate_zeroed(a.twave2, n / 2, "twave2", console::kTwave2Lost)) return code;
    return allocate_zeroed(a.tpwave2, n / 2, "tpwave2", console::kTpwave2Lost);
}

int32_t run_pair_call(const PairCall& c) {
    std::array<const char*, 3> paths{};
    std::size_t outputs = 0;
    for (const OutputFile& out : c.outputs) paths[outputs++] = out.path;
    if (int32_t code = check_output_paths(c.stack_path, {paths.data(), outputs})) return code;

    OutputFiles files;
    if (int32_t code = files.create(c.outputs, Created::before_stack_read)) return code;

    TiffStackReader reader;
    FrameSet window;
    const WindowSteps steps{c.check, [&] { return files.create(c.outputs, Created::after_window_alloc); }};
    if (int32_t code = read_frame_window(c.stack_path, c.reader, c.first, c.last, c.background, reader, window, steps)) {
        return code;
    }

    const auto N = static_cast<std::size_t>(c.last - c.first + 1);
    PairArrays a;
    if (int32_t code = allocate_pair_arrays({N, c.records, c.multi_tau}, a)) return code;
    if (c.multi_tau) console::say(console::kDeclarationCompleted);

    const auto frames = window.frames();
    const int32_t width = reader.tiffh.width;
    const std::size_t trace_bytes = N * sizeof(int32_t);
    const std::size_t record_bytes = a.correlation.size() * sizeof(float);

    // Each end is the previous one plus a record that was written, so it
    // stays below the size of a file that exists.
    int64_t trace_end = 0, record_end = 0;
    for (std::size_t k0 = 0; k0 < c.pairs;) {
        std::size_t count = 1;
        if (int32_t code = c.batch(k0, frames, width, count)) return code;
        for (std::size_t j = 0; j < count; ++j) {
            if (c.multi_tau) {
                console::say(console::kMarkA);
                console::say(console::kMarkB);
            }
            console::say(console::kMarkKkk);
            // Both records are cleared (all bits zero: 0.0f), so that the
            // slots an odd m leaves uncomputed hold 0.0 in the error file as
            // in the correlation file.
            a.correlation.fill_zero();
            a.error.fill_zero();

            c.traces(j, a.twave.span(), a.tpwave.span());
            low_words(a.tpwave.span(), a.tpwave32.span());
            trace_end += static_cast<int64_t>(trace_bytes);
            if (int32_t code = write_record(files[Output::trace], a.tpwave32.data(), trace_bytes, trace_end, "trace file")) {
                return code;
            }
            c.correlate(a);
            record_end += static_cast<int64_t>(record_bytes);
            if (int32_t code = write_record(files[Output::correlation], a.correlation.data(), record_bytes, record_end,
                                            "correlation file")) {
                return code;
            }
            if (files.has(Output::error)) {
                if (int32_t code =
                        write_record(files[Output::error], a.error.data(), record_bytes, record_end, "error file")) {
                    return code;
                }
            }
        }
        k0 += count;
    }

    for (Output role : {Output::correlation, Output::trace, Output::error}) {
        if (!files.has(role)) continue;
        if (int32_t code = close_output(files[role], output_name(role))) return code;
    }
    return kOk;
}

}  // namespace xop
