#include "core/call/pair_call.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include "core/call/analysis_call.h"
#include "core/report/console_messages.h"
#include "core/report/refusal.h"
#include "core/report/result_codes.h"
#include "core/system/call_files.h"
#include "core/tiff/frame_set.h"
#include "core/tiff/tiff_stack_reader.h"
#include "core/traces/box_traces.h"
#include "core/traces/region_traces.h"
#include "kernels/eight_lag.h"
#include "kernels/linear_lag.h"
#include "kernels/multi_tau.h"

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

const char* output_name(Role role) {
    switch (role) {
        case Role::trace: return "trace file";
        case Role::correlation: return "correlation file";
        case Role::error: return "error file";
        default: return "output file";
    }
}

// The open output files of a call, by role.
struct OutputFiles {
    std::array<CallFile, 3> files;
    std::array<bool, 3> used = {false, false, false};

    static std::size_t index(Role role) { return role == Role::trace ? 0 : role == Role::correlation ? 1 : 2; }
    CallFile& operator[](Role role) { return files[index(role)]; }
    bool has(Role role) const { return used[index(role)]; }

    // Creates, in order, the outputs of `call` that are created `when`.
    int32_t create(const PairCall& call, Created when) {
        for (const OutputFile& out : call.table->outputs) {
            if (out.created != when) continue;
            used[index(out.role)] = true;
            if (int32_t code = create_output((*this)[out.role], call.path(out.role), output_name(out.role))) {
                return code;
            }
        }
        return kOk;
    }
};

// A region trace entry is at most 65535 x (points of its wave); the sum of a
// whole trace, which bounds every binned value and every level sum of the
// correlator, stays below 2^63 when points x frames x 65535 does.
int32_t check_region_sums(std::size_t points, int32_t frames, int param) {
    const int64_t additions = static_cast<int64_t>(points) * frames;  // both below 2^31
    if (additions > std::numeric_limits<int64_t>::max() / 65535) {
        return refuse(kRegionSumTooLarge, "index wave %d lists %d pixels; over %d frames their sums could leave the 64-bit range",
                      param, static_cast<int>(points), static_cast<int>(frames));
    }
    return kOk;
}

// The table's checks against the scanned stack, in order.
int32_t run_checks(const PairCall& c, const TiffStackReader& r) {
    const int32_t width = r.tiffh.width, height = r.tiffh.height;
    const ParamLayout& params = c.table->params;
    for (const Check& check : c.table->checks) {
        const std::span<const int32_t> wave = check.role == Role::wave2 ? c.wave2 : c.wave1;
        int32_t code = kOk;
        switch (check.kind) {
            case Check::pixels:
                code = c.table->pairs == Pairs::boxes
                           ? check_boxes(wave, c.side, width, height, params.number_of(check.role))
                           : check_region(wave, width, height, params.number_of(check.role));
                break;
            case Check::at_least_one:
                code = check_at_least_one(c.*integer_member(check.role), check.code, check.what);
                break;
            case Check::region_sums:
                code = check_region_sums(wave.size(), c.last - c.first + 1, params.number_of(check.role));
                break;
        }
        if (code != kOk) return code;
    }
    return kOk;
}

// The traces of a call's pairs: box pairs built in batches, or the one pair
// of regions.
struct PairTraces {
    BoxTraceBatches boxes;
    RegionPair regions;

    explicit PairTraces(const PairCall& c) : boxes(c.wave1, c.wave2), regions{c.wave1, c.wave2, {}} {}

    int32_t batch(const PairCall& c, std::size_t k0, std::span<const uint16_t* const> frames, int32_t width,
                  std::size_t& count) {
        if (c.table->pairs == Pairs::boxes) return boxes.build(k0, frames, width, c.side, count);
        return regions.batch(frames, count);
    }
    // Pair j's traces and, unless `record` is empty, its trace record.
    BoxTraceBatches::Made traces(const PairCall& c, std::size_t j, std::span<int64_t> twave,
                                 std::span<int64_t> tpwave, std::span<int32_t> record) const {
        if (c.table->pairs == Pairs::boxes) return boxes.traces(j, twave, tpwave, record);
        regions.traces(twave, tpwave);
        if (!record.empty()) low_words(tpwave, record);
        return {};
    }
};

// The records a call's correlator fills: their length and names.
PairRecords pair_records(const PairCall& c) {
    switch (c.table->correlator) {
        case Correlator::multi_tau_exact:
        case Correlator::multi_tau_error:
            return {.length = multi_tau_slots(c.m, c.L),
                    .error = c.table->correlator == Correlator::multi_tau_error,
                    .name = "working array CorrelationRecord",
                    .error_name = "working array ErrorRecord",
                    .unit = "elements"};
        case Correlator::eight_lag:
            return {.length = eight_lag_values(c.m, c.L)};
        case Correlator::linear:
            return {.length = c.L, .unit = "lags"};
    }
    return {};
}

bool level_arrays(Correlator c) { return c != Correlator::linear; }

// How many box pairs the error mode correlates together: a full group
// (kErrorGroup, eight), four or two, the most whose other pairs' arrays take
// at most 16 MiB; one otherwise (and for every other correlator).
std::size_t group_size(const PairCall& c, std::size_t frames, int64_t record) {
    if (c.table->correlator != Correlator::multi_tau_error || c.table->pairs != Pairs::boxes) return 1;
    constexpr std::size_t kRoom = std::size_t{16} << 20;
    const std::size_t per_pair_bytes = (4 * frames + 2 * (frames / 2)) * sizeof(int64_t);
    if (frames > kRoom || record < 0 || static_cast<uint64_t>(record) > kRoom) return 1;
    const std::size_t pair_bytes = per_pair_bytes + 2 * static_cast<std::size_t>(record) * sizeof(float);
    for (auto g = static_cast<std::size_t>(kErrorGroup); g > 1; g /= 2) {
        if (pair_bytes <= kRoom / (g - 1)) return g;
    }
    return 1;
}

// The correlator of one pair, on the traces x and y (twave, and tpwave or
// twave itself); `bound` as traces() gave it.
void correlate(const PairCall& c, PairArrays& a, std::span<const int64_t> y, std::optional<LagSumBound> bound) {
    const std::span<const int64_t> x = a.twave.span();
    switch (c.table->correlator) {
        case Correlator::multi_tau_exact:
        case Correlator::multi_tau_error:
            multi_tau_correlate(x, y, box_scale(c.m, c.L),
                                c.table->correlator == Correlator::multi_tau_error ? MultiTauMode::error_estimate
                                                                                   : MultiTauMode::exact,
                                {a.twave3.span(), a.tpwave3.span(), a.twave2.span(), a.tpwave2.span()},
                                a.correlation.span(), a.error.span(), active_kernels(), bound);
            return;
        case Correlator::eight_lag:
            eight_lag_correlate(x, y, c.m, c.L, a.twave3.span(), a.tpwave3.span(), a.twave2.span(),
                                a.tpwave2.span(), a.correlation.span());
            return;
        case Correlator::linear:
            linear_lag_corr(x, y, a.correlation.span());
            return;
    }
}

// Pair g of a group: g = 0 in the arrays of one pair, the others in
// `group` and `group_records`.
struct PairSlot {
    std::span<int64_t> x, y;
    MultiTauWork work;
    std::span<float> correlation, error;
};

PairSlot pair_slot(PairArrays& a, std::size_t g, std::size_t n) {
    if (g == 0) {
        return {a.twave.span(), a.tpwave.span(), {a.twave3.span(), a.tpwave3.span(), a.twave2.span(), a.tpwave2.span()},
                a.correlation.span(), a.error.span()};
    }
    const std::size_t per_pair = 4 * n + 2 * (n / 2), r = a.correlation.size();
    int64_t* base = a.group.data() + (g - 1) * per_pair;
    float* records = a.group_records.data() + (g - 1) * 2 * r;
    return {{base, n},
            {base + n, n},
            {{base + 2 * n, n}, {base + 3 * n, n}, {base + 4 * n, n / 2}, {base + 4 * n + n / 2, n / 2}},
            {records, r},
            {records + r, r}};
}

// The error mode's correlation of pairs 0 .. together - 1 of a group, with
// what traces() gave for each.
void correlate_group(const PairCall& c, PairArrays& a, std::size_t together, std::size_t n,
                     const BoxTraceBatches::Made* made) {
    MultiTauPair pairs[kErrorGroup];
    for (std::size_t g = 0; g < together; ++g) {
        const PairSlot p = pair_slot(a, g, n);
        pairs[g] = {p.x, made[g].delayed_is_leading ? p.x : p.y, p.work, p.correlation, p.error, made[g].bound};
    }
    multi_tau_error_group({pairs, together}, box_scale(c.m, c.L));
}

// The records of a run of consecutive pairs, gathered so that each output
// takes them in one write: about kRunBytes of them, a whole number of
// groups. A call whose pairs' records are larger than that writes each pair's
// records as it comes (`capacity` 0, nothing allocated).
//
// The marks of a pair are printed as before, when its records are ready, and
// the records reach their files when the run is full or the pairs end: a
// write that fails is reported after the marks of the pairs of its run, and
// what the files hold then is every pair before that run, in each file.
struct RecordRun {
    static constexpr std::size_t kRunBytes = std::size_t{1} << 20;

    std::size_t capacity = 0;   // pairs a run holds; 0: no run, each pair written alone
    std::size_t held = 0;       // pairs in the run now
    std::size_t trace_values = 0, record_values = 0;
    bool error = false;
    Array<int32_t> traces;      // `capacity` trace records
    Array<float> records;       // `capacity` correlation records, then as many error records

    int32_t allocate(std::size_t frames, std::size_t record, bool with_error, std::size_t group) {
        trace_values = frames;
        record_values = record;
        error = with_error;
        // In 64 bits: on a 32-bit build a trace and two records, each of which
        // fits the address space, may not fit it together.
        const uint64_t per_pair = (uint64_t{frames} + (with_error ? 2 : 1) * uint64_t{record}) * 4;
        auto fit = static_cast<std::size_t>(per_pair == 0 ? 0 : kRunBytes / per_pair);
        fit -= fit % group;
        if (fit < 2) return kOk;
        if (!traces.allocate(fit * frames, false) || !records.allocate(fit * (with_error ? 2 : 1) * record, false)) {
            return refuse(kNoMemory, "no memory for the records of %zu pairs written together", fit);
        }
        capacity = fit;
        return kOk;
    }
    std::span<int32_t> trace(std::size_t slot) { return {traces.data() + slot * trace_values, trace_values}; }
    void keep(std::size_t slot, std::span<const float> correlation, std::span<const float> err) {
        float* to = records.data() + slot * record_values;
        std::copy(correlation.begin(), correlation.end(), to);
        if (error) std::copy(err.begin(), err.end(), to + capacity * record_values);
    }
};

// Where the files of a call stand: each end is the previous one plus what
// was written, so it stays below the size of a file that exists.
struct OutputEnds {
    int64_t trace = 0, record = 0;
};

// Writes the run's records, the traces first, then the correlation and
// error records, each file positioned at its end; the run is empty after.
int32_t write_run(OutputFiles& files, RecordRun& run, OutputEnds& ends) {
    const std::size_t pairs = run.held;
    run.held = 0;
    if (pairs == 0) return kOk;
    const std::size_t trace_bytes = pairs * run.trace_values * sizeof(int32_t);
    const std::size_t record_bytes = pairs * run.record_values * sizeof(float);
    ends.trace += static_cast<int64_t>(trace_bytes);
    if (int32_t code = write_record(files[Role::trace], run.traces.data(), trace_bytes, ends.trace, "trace file")) {
        return code;
    }
    ends.record += static_cast<int64_t>(record_bytes);
    if (int32_t code =
            write_record(files[Role::correlation], run.records.data(), record_bytes, ends.record, "correlation file")) {
        return code;
    }
    if (!files.has(Role::error)) return kOk;
    return write_record(files[Role::error], run.records.data() + run.capacity * run.record_values, record_bytes,
                        ends.record, "error file");
}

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
    if (int32_t code = allocate_zeroed(a.tpwave2, n / 2, "tpwave2", console::kTpwave2Lost)) return code;
    if (sizes.group <= 1) return kOk;
    // Per other pair: twave, tpwave, twave3, tpwave3 (N each), twave2,
    // tpwave2 (N / 2 each); its two records. Sizes below those of the
    // window, which is allocated already.
    const std::size_t others = sizes.group - 1;
    const std::size_t per_pair = 4 * n + 2 * (n / 2);  // group_size() keeps all of it below 16 MiB
    const auto record = static_cast<std::size_t>(r.length);
    if (!a.group.allocate(others * per_pair, true) || !a.group_records.allocate(others * 2 * record, false)) {
        return refuse(kNoMemory, "no memory for the working arrays of %zu pairs correlated together", sizes.group);
    }
    return kOk;
}

int32_t run_pair_call(const PairCall& c) {
    const CallTable& t = *c.table;
    const char* stack_path = c.path(Role::stack);
    std::array<const char*, 3> paths{};
    std::size_t outputs = 0;
    for (const OutputFile& out : t.outputs) paths[outputs++] = c.path(out.role);
    if (int32_t code = check_output_paths(stack_path, {paths.data(), outputs})) return code;

    OutputFiles files;
    if (int32_t code = files.create(c, Created::before_stack_read)) return code;

    TiffStackReader reader;
    FrameSet window;
    if (int32_t code = read_frame_window(
            stack_path, reader_variant(t.deliverable), c.first, c.last, c.background, reader, window,
            [&](const TiffStackReader& r) { return run_checks(c, r); },
            [&] { return files.create(c, Created::after_window_alloc); })) {
        return code;
    }

    const auto N = static_cast<std::size_t>(c.last - c.first + 1);
    PairArrays a;
    const PairRecords records = pair_records(c);
    const std::size_t group = group_size(c, N, records.length);
    if (int32_t code = allocate_pair_arrays({N, records, level_arrays(t.correlator), group}, a)) return code;
    if (t.marks.arrays_ready != nullptr) console::say(t.marks.arrays_ready);

    PairTraces pair_traces(c);
    const std::size_t pairs = t.pairs == Pairs::boxes ? c.wave1.size() : 1;

    const auto frames = window.frames();
    const int32_t width = reader.tiffh.width;
    const std::size_t trace_bytes = N * sizeof(int32_t);
    const std::size_t record_bytes = a.correlation.size() * sizeof(float);
    RecordRun run;
    if (int32_t code = run.allocate(N, a.correlation.size(), files.has(Role::error), group)) return code;

    OutputEnds ends;
    BoxTraceBatches::Made made[kErrorGroup];
    for (std::size_t k0 = 0; k0 < pairs;) {
        std::size_t count = 1;
        if (int32_t code = pair_traces.batch(c, k0, frames, width, count)) {
            // The pairs done so far keep their records.
            if (int32_t written = write_run(files, run, ends)) return written;
            return code;
        }
        for (std::size_t j0 = 0; j0 < count; j0 += group) {
            const std::size_t together = count - j0 < group ? count - j0 : group;
            if (run.capacity > 0 && run.held + together > run.capacity) {
                if (int32_t code = write_run(files, run, ends)) return code;
            }
            // Both records are cleared (all bits zero: 0.0f), so that the
            // slots an odd m leaves uncomputed hold 0.0 in the error file as
            // in the correlation file.
            for (std::size_t g = 0; g < together; ++g) {
                const PairSlot p = pair_slot(a, g, N);
                std::fill(p.correlation.begin(), p.correlation.end(), 0.0f);
                std::fill(p.error.begin(), p.error.end(), 0.0f);
                made[g] = pair_traces.traces(c, j0 + g, p.x, p.y,
                                             run.capacity > 0 ? run.trace(run.held + g) : std::span<int32_t>{});
            }
            if (together > 1) {
                correlate_group(c, a, together, N, made);
            }
            for (std::size_t g = 0; g < together; ++g) {
                const PairSlot p = pair_slot(a, g, N);
                const std::span<int64_t> y = made[g].delayed_is_leading ? p.x : p.y;
                for (const char* mark : t.marks.pair) console::say(mark);
                if (run.capacity > 0) {
                    if (together == 1) correlate(c, a, y, made[g].bound);
                    run.keep(run.held++, p.correlation, p.error);
                    continue;
                }
                low_words(y, a.tpwave32.span());
                ends.trace += static_cast<int64_t>(trace_bytes);
                if (int32_t code =
                        write_record(files[Role::trace], a.tpwave32.data(), trace_bytes, ends.trace, "trace file")) {
                    return code;
                }
                if (together == 1) correlate(c, a, y, made[g].bound);
                ends.record += static_cast<int64_t>(record_bytes);
                if (int32_t code = write_record(files[Role::correlation], p.correlation.data(), record_bytes,
                                                ends.record, "correlation file")) {
                    return code;
                }
                if (files.has(Role::error)) {
                    if (int32_t code = write_record(files[Role::error], p.error.data(), record_bytes, ends.record,
                                                    "error file")) {
                        return code;
                    }
                }
            }
        }
        k0 += count;
    }
    if (int32_t code = write_run(files, run, ends)) return code;

    for (Role role : {Role::correlation, Role::trace, Role::error}) {
        if (!files.has(role)) continue;
        if (int32_t code = close_output(files[role], output_name(role))) return code;
    }
    return kOk;
}

}  // namespace xop
