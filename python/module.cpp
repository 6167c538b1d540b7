// stackcorr.native: the library's reader and kernels for Python. The
// pure-Python package (python/stackcorr) checks and converts the arguments
// and names the results; this file runs the same code the plug-ins run, so
// that every value is the plug-ins' own.
//
// Nothing here prints: the module turns the library's console lines off when
// it is imported and takes each refusal's reason through the refusal sink,
// to raise it as an exception.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/call/analysis_call.h"
#include "core/report/console_messages.h"
#include "core/report/refusal.h"
#include "core/report/result_codes.h"
#include "core/system/file_bytes.h"
#include "core/system/fault_injection.h"
#include "core/system/helper_threads.h"
#include "core/tiff/frame_window.h"
#include "core/tiff/tiff_stack_reader.h"
#include "core/traces/box_map.h"
#include "core/traces/double_traces.h"
#include "kernels/blocking_error.h"
#include "kernels/dispatch.h"
#include "kernels/eight_lag.h"
#include "kernels/linear_lag.h"
#include "kernels/multi_tau.h"

namespace py = pybind11;

namespace {

// --- Refusals ----------------------------------------------------------------

// The last refusal of this thread, from the library's refusal sink.
struct LastRefusal {
    int32_t code = 0;
    std::string reason;
};
thread_local LastRefusal t_refusal;

void keep_refusal(int32_t code, const char* reason) {
    t_refusal.code = code;
    t_refusal.reason = reason;
}

// Raised for a refusal of the reader; the package turns it into
// stackcorr.StackError (code, reason).
struct StackRefusal {
    int32_t code;
    std::string reason;
};

// Raised when memory runs out, as MemoryError with this reason.
struct NoMemory {
    std::string reason;
};

// Raised for a refused parameter, as ValueError.
struct ParameterRefusal {
    std::string reason;
};

std::string refusal_reason(int32_t code) {
    if (t_refusal.code == code && !t_refusal.reason.empty()) return t_refusal.reason;
    return "refused with code " + std::to_string(code);
}

void parameter_check(int32_t code) {
    if (code != xop::kOk) throw ParameterRefusal{refusal_reason(code)};
}

// --- Lag scales ----------------------------------------------------------------

// The correlators, as the package names them (stackcorr.native.Kind).
enum class Kind { multi_tau, eight_lag, linear };

// Values a pair: the box functions' R, the region function's m + 8 (L - 1),
// or L linear lags.
int64_t record_length(Kind kind, int32_t m, int32_t levels) {
    switch (kind) {
        case Kind::multi_tau: return xop::multi_tau_slots(m, levels);
        case Kind::eight_lag: return xop::eight_lag_values(m, levels);
        case Kind::linear: break;
    }
    return levels;
}

// The largest number of levels L for traces of N frames whose last level
// still has a product for every slot it computes (and at least one bin), or 0
// when level 0 itself has not: level 0 has lags 0 .. m - 1, so it needs
// N >= m; level k holds N / 2^k bins and its lags run from m / 2 to
// m / 2 + b - 1 bins, b = m / 2 (multi_tau) or 8 (eight_lag).
int32_t auto_levels(Kind kind, int32_t m, int64_t N) {
    if (m < 1 || N < m) return 0;
    const int64_t b = kind == Kind::eight_lag ? 8 : m / 2;
    const int64_t need = std::max<int64_t>(m / 2 + b, 1);
    int32_t levels = 1;
    for (int k = 1; k < 63 && (N >> k) >= need; ++k) levels = k + 1;
    return levels;
}

// --- Traces ----------------------------------------------------------------

using Traces = py::array_t<int64_t, py::array::c_style>;

// The sum of every trace row below 2^63 (which bounds every bin and level sum
// of the multi-tau correlators); the package has checked that every value is
// a non-negative integer.
void check_trace_sums(const int64_t* t, std::size_t rows, std::size_t n, const char* name) {
    for (std::size_t r = 0; r < rows; ++r) {
        // Each value and each partial sum below 2^63: no addition wraps.
        constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        uint64_t sum = 0;
        for (std::size_t f = 0; f < n && sum <= kMax; ++f) sum += static_cast<uint64_t>(t[r * n + f]);
        if (sum > kMax) {
            throw ParameterRefusal{std::string("the sum of row ") + std::to_string(r) + " of " + name +
                                   " reaches 2^63"};
        }
    }
}

// One pair's working arrays for the multi-tau correlators.
struct Work {
    std::vector<int64_t> twave3, tpwave3, twave2, tpwave2;
    explicit Work(std::size_t n) : twave3(n), tpwave3(n), twave2(n / 2), tpwave2(n / 2) {}
    xop::MultiTauWork spans() { return {twave3, tpwave3, twave2, tpwave2}; }
};

// Correlates row p of a with row p of b for every p: (g, err), err None
// unless `error` (multi_tau only). Records start at 0.0, as the plug-ins
// clear theirs.
py::tuple correlate(Kind kind, const Traces& a, const Traces& b, int32_t m, int32_t levels, bool error) {
    if (a.ndim() != 2 || b.ndim() != 2 || a.shape(0) != b.shape(0) || a.shape(1) != b.shape(1)) {
        throw ParameterRefusal{"the two sets of traces differ in shape"};
    }
    if (kind != Kind::linear) parameter_check(xop::check_at_least_one(m, xop::kLagCountInvalid, "m"));
    parameter_check(xop::check_at_least_one(levels, xop::kLevelCountInvalid, kind == Kind::linear ? "lags" : "levels"));
    const auto pairs = static_cast<std::size_t>(a.shape(0));
    const auto n = static_cast<std::size_t>(a.shape(1));
    const int64_t length = record_length(kind, m, levels);
    const int64_t* pa = a.data();
    const int64_t* pb = b.data();
    check_trace_sums(pa, pairs, n, "a");
    check_trace_sums(pb, pairs, n, "b");

    const auto R = static_cast<py::ssize_t>(length);
    py::array_t<float> g({static_cast<py::ssize_t>(pairs), R});
    py::array_t<float> err = error ? py::array_t<float>({static_cast<py::ssize_t>(pairs), R}) : py::array_t<float>();
    float* pg = g.mutable_data();
    float* pe = error ? err.mutable_data() : nullptr;
    {
        py::gil_scoped_release unlocked;
        std::fill_n(pg, pairs * length, 0.0f);
        if (pe != nullptr) std::fill_n(pe, pairs * length, 0.0f);
        Work work(kind == Kind::linear ? 0 : n);
        for (std::size_t p = 0; p < pairs; ++p) {
            const std::span<const int64_t> x(pa + p * n, n), y(pb + p * n, n);
            const std::span<float> record(pg + p * length, static_cast<std::size_t>(length));
            switch (kind) {
                case Kind::multi_tau: {
                    const std::span<float> e = pe != nullptr ? std::span<float>(pe + p * length, record.size())
                                                             : std::span<float>();
                    xop::multi_tau_correlate(x, y, xop::box_scale(m, levels),
                                             error ? xop::MultiTauMode::error_estimate : xop::MultiTauMode::exact,
                                             work.spans(), record, e);
                    break;
                }
                case Kind::eight_lag:
                    xop::eight_lag_correlate(x, y, m, levels, work.twave3, work.tpwave3, work.twave2, work.tpwave2,
                                             record);
                    break;
                case Kind::linear: xop::linear_lag_corr(x, y, record); break;
            }
        }
    }
    return py::make_tuple(g, error ? py::object(err) : py::object(py::none()));
}

// --- Stacks ----------------------------------------------------------------

// The reader of boxcorr without the plug-ins' 1,000,000,000-byte limit, and
// taking hyperstacks, BigTIFF files and ImageJ's stacks over 4 GiB.
constexpr xop::ReaderVariant kReader = [] {
    xop::ReaderVariant variant = xop::reader_variant(xop::Deliverable::boxcorr);
    variant.size_cap = false;
    variant.refuse_hyperstacks = false;  // the package reads them a channel and slice at a time
    variant.read_bigtiff = true;
    variant.contiguous_images = true;
    return variant;
}();

// Runs `part` over the pages of a mapped stack, 8 MiB at a time, on up to
// `threads` threads. Pages the page cache holds 2 MiB at a time are mapped in
// or out in microseconds, 4 KiB pages in milliseconds a gigabyte: the calling
// thread goes first, alone, and the others are started only once its pace
// shows the whole would take more than a millisecond. They start before any
// of them works, so that no start waits for another's mapping; where fewer
// start, those that did do it all.
void share_pages(xop::PagePart part, unsigned char* data, std::size_t bytes, int threads) {
    constexpr std::size_t kShare = std::size_t{8} << 20;
    constexpr double kAloneSeconds = 1e-3;
    const std::size_t shares = (bytes + kShare - 1) / kShare;
    std::atomic<std::size_t> next{0};
    const auto one = [&](std::size_t j) { part(data + j * kShare, std::min(kShare, bytes - j * kShare)); };
    const auto begun = std::chrono::steady_clock::now();
    for (std::size_t j; (j = next.fetch_add(1)) < shares;) {
        one(j);
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - begun;
        if (spent.count() * static_cast<double>(shares) > kAloneSeconds * static_cast<double>(j + 1)) break;
    }
    if (next.load() >= shares) return;
    std::atomic<bool> go{false};
    const auto take = [&] {
        go.wait(false);
        for (std::size_t j; (j = next.fetch_add(1)) < shares;) one(j);
    };
    const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), shares);
    xop::HelperThreads pool;
    pool.start(wanted - 1, [&](std::size_t) { take(); });
    go = true;
    go.notify_all();
    take();
}

void stack_check(int32_t code) {
    if (code != xop::kOk) throw StackRefusal{code, refusal_reason(code)};
}

// A path the reader can take: below 1024 bytes and without a NUL, which
// would cut it short and name another file.
void check_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw StackRefusal{xop::kTiffOpenFailed, "the path holds a NUL character"};
    if (path.size() >= 1024) throw StackRefusal{xop::kPathTooLong, "the path is 1024 bytes or longer"};
}

// The whole stack, (frames, height, width).
py::array_t<uint16_t> read_stack(const std::string& path) {
    check_path(path);
    xop::TiffStackReader reader;
    {
        py::gil_scoped_release unlocked;
        stack_check(xop::tiff_stack_scan(path.c_str(), kReader, reader));
        reader.keep_first = 1;
        reader.keep_last = reader.counter;
        stack_check(xop::tiff_stack_load(reader, kReader));
    }
    const py::ssize_t F = reader.counter, H = reader.tiffh.height, W = reader.tiffh.width;
    py::array_t<uint16_t> out({F, H, W});
    uint16_t* dst = out.mutable_data();
    const std::size_t samples = reader.frames.samples_per_frame();
    {
        py::gil_scoped_release unlocked;
        for (py::ssize_t f = 0; f < F; ++f) {
            std::memcpy(dst + f * samples, reader.frames.frame(static_cast<std::size_t>(f)),
                        samples * sizeof(uint16_t));
        }
    }
    return out;
}

// --- Box maps ----------------------------------------------------------------

// What a box map gives: g, err (the error mode's, else None) and the
// blocking sd (else None), rows x cols x slots, float32 (float64 in double
// precision); mean, rows x cols float64; the worker threads that started.
struct MapArrays {
    py::object g, err, mean, sd;
    std::size_t workers;
    py::object segments;  // rows x cols x segments x slots float32, or None
};

// The arrays a map of `q` fills, allocated for it, and the map run on them:
// `map(outputs)` gives the BoxMapRun; no memory for its working arrays is
// NoMemory with the map's size.
template <class Value, class Map>
MapArrays run_map(const xop::BoxMapRequest& q, std::size_t frames, Map&& map) {
    const auto rows = static_cast<py::ssize_t>(xop::box_map_rows(q));
    const auto cols = static_cast<py::ssize_t>(xop::box_map_cols(q));
    const auto R = static_cast<py::ssize_t>(xop::multi_tau_slots(q.m, q.levels));
    const std::size_t boxes = static_cast<std::size_t>(rows * cols);
    py::array_t<Value> g({rows, cols, R});
    py::array_t<Value> err = q.error ? py::array_t<Value>({rows, cols, R}) : py::array_t<Value>();
    py::array_t<Value> sd = q.blocking ? py::array_t<Value>({rows, cols, R}) : py::array_t<Value>();
    py::array_t<double> mean({rows, cols});
    const auto blocks = static_cast<py::ssize_t>(std::max(q.segments, 0));
    py::array_t<float> segments = blocks > 0 ? py::array_t<float>({rows, cols, blocks, R}) : py::array_t<float>();
    const std::size_t values = boxes * static_cast<std::size_t>(R);
    const xop::MapOutputs<Value> out{
        {g.mutable_data(), values},
        q.error ? std::span<Value>(err.mutable_data(), values) : std::span<Value>(),
        q.blocking ? std::span<Value>(sd.mutable_data(), values) : std::span<Value>(),
        {mean.mutable_data(), boxes},
        blocks > 0 ? std::span<float>(segments.mutable_data(), values * static_cast<std::size_t>(blocks))
                   : std::span<float>()};
    xop::BoxMapRun run;
    try {
        py::gil_scoped_release unlocked;
        run = map(out, boxes);
    } catch (const std::bad_alloc&) {
        throw NoMemory{"no memory for the working arrays of the map of " + std::to_string(boxes) + " boxes over " +
                       std::to_string(frames) + " frames"};
    }
    return {g, q.error ? py::object(err) : py::object(py::none()), mean,
            q.blocking ? py::object(sd) : py::object(py::none()), run.workers,
            blocks > 0 ? py::object(segments) : py::object(py::none())};
}

// A stack in memory whose samples the reader does not take: float32, float64
// or uint32, C-contiguous in the machine's byte order (the package converts
// anything else).
struct DoubleSamples {
    py::array array;
    int threads;  // the threads that find the window's bounds
};

// The sample type of such an array, or a refusal.
xop::SampleType sample_type_of(const py::array& a) {
    if (py::isinstance<py::array_t<float>>(a)) return xop::SampleType::float32;
    if (py::isinstance<py::array_t<double>>(a)) return xop::SampleType::float64;
    if (py::isinstance<py::array_t<uint32_t>>(a)) return xop::SampleType::uint32;
    throw ParameterRefusal{"a stack in memory for the double-precision map holds float32, float64 or uint32 samples"};
}

// A stack opened for a map: scanned at construction, its window of frames
// loaded by window(), correlated by correlate(). The steps are apart so that
// the package checks each parameter against the stack (its frames, its frame
// size, its samples) before the next step's work; the checks themselves
// live in the package.
//
// Stacks of 8- and 16-bit samples (a file the reader takes, or a uint16
// array) are mapped as the plug-ins compute: exact integer traces, the
// background subtracted from the samples as frame_window_subtract does.
// Arrays of float or 32-bit samples are mapped in double precision
// (box_map_double): the background subtracted from each sample as a double,
// without truncation or clipping, and every sample must be finite
// (nonfinite() says where one is not).
class MapStack {
public:
    // A file, its pages brought in (and given back) on `threads` threads.
    MapStack(const std::string& path, int threads) {
        check_path(path);
        py::gil_scoped_release unlocked;
        xop::ReaderVariant variant = kReader;
        variant.share_pages = share_pages;
        variant.page_threads = threads;
        stack_check(xop::tiff_stack_scan(path.c_str(), variant, reader_));
        frames_ = reader_.counter;
        height_ = reader_.tiffh.height;
        width_ = reader_.tiffh.width;
    }

    // A stack already in memory: (frames, height, width) uint16 samples, used
    // where they are; the package has checked its shape. The samples are
    // never changed: a background is subtracted band by band in a buffer.
    explicit MapStack(const py::array_t<uint16_t, py::array::c_style>& samples)
        : array_(samples), data_(samples.data()) {
        if (samples.ndim() != 3) throw ParameterRefusal{"a stack in memory is (frames, height, width)"};
        constexpr auto kMax = static_cast<py::ssize_t>(std::numeric_limits<int32_t>::max());
        if (samples.shape(0) > kMax || samples.shape(1) > kMax || samples.shape(2) > kMax) {
            throw ParameterRefusal{"a stack in memory has at most 2^31 - 1 frames, rows and columns"};
        }
        frames_ = static_cast<int32_t>(samples.shape(0));
        height_ = static_cast<int32_t>(samples.shape(1));
        width_ = static_cast<int32_t>(samples.shape(2));
    }

    // The double-precision path's stack in memory; the package has checked
    // its shape.
    explicit MapStack(const DoubleSamples& samples) : array_(samples.array) {
        const py::array& a = samples.array;
        type_ = sample_type_of(a);
        if (a.ndim() != 3) throw ParameterRefusal{"a stack in memory is (frames, height, width)"};
        if (!(a.flags() & py::array::c_style)) throw ParameterRefusal{"a stack in memory must be C-contiguous"};
        constexpr auto kMax = static_cast<py::ssize_t>(std::numeric_limits<int32_t>::max());
        if (a.shape(0) > kMax || a.shape(1) > kMax || a.shape(2) > kMax) {
            throw ParameterRefusal{"a stack in memory has at most 2^31 - 1 frames, rows and columns"};
        }
        double_ = true;
        double_data_ = static_cast<const char*>(a.data());
        item_bytes_ = static_cast<std::size_t>(a.itemsize());
        bounds_threads_ = std::max(samples.threads, 1);
        frames_ = static_cast<int32_t>(a.shape(0));
        height_ = static_cast<int32_t>(a.shape(1));
        width_ = static_cast<int32_t>(a.shape(2));
    }

    int32_t frames() const { return frames_; }
    int32_t height() const { return height_; }
    int32_t width() const { return width_; }
    // IFD 0's ImageDescription, as the scan found it (empty for an array, or
    // once the window is loaded).
    py::bytes description() const {
        return {reader_.first_description.data(), reader_.first_description.size()};
    }
    // "exact" (the plug-ins' integer traces) or "double".
    const char* arithmetic() const { return double_ ? "double" : "exact"; }
    // The first sample of the window that is not finite, as (window frame
    // from 0, index in the frame, value), or None (also before the window is
    // loaded, and on the exact path, whose samples are integers).
    py::object nonfinite() const {
        if (finite_) return py::none();
        return py::make_tuple(bounds_.frame, bounds_.index, bounds_.value);
    }

    // Loads frames first..last (1-based) of the plane series that starts at
    // frame `start` (from 0) and takes every `step`-th frame: a hyperstack's
    // channel and slice (the package has checked that first <= last and that
    // frame start + (last - 1) step exists); returns the window's smallest
    // and largest sample, found on `threads` threads (the double-precision
    // path's on the stack's own).
    py::tuple window(int32_t first, int32_t last, int32_t start, int32_t step, int threads) {
        std::lock_guard<std::mutex> hold(busy_);
        if (loaded_) throw ParameterRefusal{"the window of this stack is loaded already"};
        if (double_) return double_window(first, last, start, step);
        xop::SampleBounds bounds;
        {
            py::gil_scoped_release unlocked;
            const PlaneSeries plane = plane_series(first, last, start, step);
            const int64_t N = static_cast<int64_t>(last) - first + 1;
            if (xop::frame_window_share(first, last, width(), height(), window_) != xop::kOk) {
                throw StackRefusal{xop::kNoMemory, "no memory for a window of " + std::to_string(N) + " frames"};
            }
            const std::size_t samples = window_.samples_per_frame();
            if (data_ == nullptr) {
                reader_.keep_first = static_cast<int32_t>(plane(first) + 1);
                reader_.keep_last = static_cast<int32_t>(plane(last) + 1);
                stack_check(xop::tiff_stack_load(reader_, kReader));
            }
            for (int64_t k = 0; k < N; ++k) {
                const auto frame = static_cast<std::size_t>(plane(first + k));
                uint16_t* samples_of = data_ != nullptr ? const_cast<uint16_t*>(data_ + frame * samples)
                                                        : reader_.frames.frame(frame);
                window_.bind(static_cast<std::size_t>(k), samples_of);
            }
            bounds = xop::window_bounds(window_.frames(), window_.samples_per_frame(), threads);
        }
        bounds_exact_ = bounds;
        loaded_ = true;
        return py::make_tuple(bounds.lowest, bounds.highest);
    }

    // The window's samples below `background` (those the exact path clips;
    // the double-precision path clips none).
    uint64_t samples_below(double background) {
        std::lock_guard<std::mutex> hold(busy_);
        need_window();
        if (double_) return 0;
        py::gil_scoped_release unlocked;
        return xop::samples_below(window_.frames(), window_.samples_per_frame(), background);
    }

    // Subtracts `background` from the window and correlates every box with
    // its partner.
    // `progress` (None or a callable of boxes done and all boxes) is called
    // about every 100 ms; Ctrl-C stops the workers and raises
    // KeyboardInterrupt. A window is correlated once.
    // With a background other than 0 the map runs in bands of `band_rows`
    // box rows (plan_bands), each band's samples copied less the background:
    // the frames (a mapped file, the caller's array) are never written.
    MapArrays correlate(xop::BoxMapRequest q, double background, int threads, const py::object& progress,
                        std::size_t band_rows) {
        std::lock_guard<std::mutex> hold(busy_);
        need_window();
        if (correlated_) throw ParameterRefusal{"this stack's window is correlated already"};
        correlated_ = true;
        q.width = width();
        q.height = height();
        parameter_check(xop::check_at_least_one(q.m, xop::kLagCountInvalid, "m"));
        parameter_check(xop::check_at_least_one(q.levels, xop::kLevelCountInvalid, "levels"));
        if (q.box < 1 || q.box > q.width || q.box > q.height) {
            throw ParameterRefusal{"a " + std::to_string(q.box) + " x " + std::to_string(q.box) +
                                   " box does not fit in the " + std::to_string(q.width) + " x " +
                                   std::to_string(q.height) + " frame"};
        }
        parameter_check(xop::check_at_least_one(threads, xop::kNoMemory, "the number of threads"));
        if (double_) return correlate_double(q, background, threads, progress);
        return run_map<float>(q, window_.frames().size(), [&](const xop::BoxMapOutputs& out, std::size_t boxes) {
            const auto wait = waiter(progress, boxes);
            if (background == 0.0) return xop::box_map(window_.frames(), q, out, threads, wait);
            // A background below every sample of the window is one whole
            // offset less every sample: taken off the box sums, no band copied.
            if (const auto offset = xop::background_offset(background, bounds_exact_)) {
                return xop::box_map_less(window_.frames(), q, *offset, out, threads, wait);
            }
            return xop::box_map_in_bands(window_.frames(), q, background, band_rows, out, threads, wait);
        });
    }

    // The traces of box rows first_row .. first_row + row_count - 1 and of
    // their partners, for a map whose traces are corrected before they are
    // correlated: (leading, delayed, inside), leading and delayed (boxes,
    // frames) float64 (delayed None when `partner` is false: the
    // autocorrelation), inside (boxes,) bool. The exact path's traces are
    // its integer sums of the samples less the background; the window is
    // read, never written, and may be read again.
    py::tuple traces(xop::BoxMapRequest q, double background, int64_t first_row, int64_t row_count, int threads,
                     bool partner) {
        std::lock_guard<std::mutex> hold(busy_);
        need_window();
        q.width = width();
        q.height = height();
        if (q.box < 1 || q.box > q.width || q.box > q.height) throw ParameterRefusal{"the box does not fit the frame"};
        const auto rows = static_cast<int64_t>(xop::box_map_rows(q));
        if (first_row < 0 || row_count < 1 || first_row + row_count > rows) {
            throw ParameterRefusal{"box rows " + std::to_string(first_row) + " + " + std::to_string(row_count) +
                                   " are not rows of the map"};
        }
        if (double_ && !finite_) throw ParameterRefusal{"the window holds a sample that is not finite"};
        const auto n = static_cast<py::ssize_t>(row_count * static_cast<int64_t>(xop::box_map_cols(q)));
        const auto N = static_cast<py::ssize_t>(double_ ? double_frames_.size() : window_.frames().size());
        py::array_t<double> leading({n, N});
        py::array_t<double> delayed = partner ? py::array_t<double>({n, N}) : py::array_t<double>();
        py::array_t<bool> inside(n);
        const auto values = static_cast<std::size_t>(n * N);
        const std::span<double> lead(leading.mutable_data(), values);
        const std::span<double> other = partner ? std::span<double>(delayed.mutable_data(), values) : std::span<double>();
        const std::span<char> in(reinterpret_cast<char*>(inside.mutable_data()), static_cast<std::size_t>(n));
        {
            py::gil_scoped_release unlocked;
            if (double_) {
                xop::box_map_traces_double({double_frames_, type_}, q, background, first_row, row_count, lead, other,
                                           in, threads);
            } else {
                xop::box_map_traces(window_.frames(), q, background, first_row, row_count, lead, other, in, threads);
            }
        }
        return py::make_tuple(leading, partner ? py::object(delayed) : py::object(py::none()), inside);
    }

private:
    // The frame (from 0) of plane t (from 1) of a series that starts at
    // frame `start`, `step` frames apart.
    struct PlaneSeries {
        int64_t start, step;
        int64_t operator()(int64_t t) const { return start + (t - 1) * step; }
    };

    // The series, checked: planes first .. last of it are frames of the stack.
    PlaneSeries plane_series(int32_t first, int32_t last, int32_t start, int32_t step) const {
        if (start < 0 || step < 1) throw ParameterRefusal{"a plane series starts at 0 or later, a step apart"};
        const PlaneSeries plane{start, step};
        if (first < 1 || last < first || plane(last) >= frames_) {
            throw ParameterRefusal{"frames " + std::to_string(first) + " to " + std::to_string(last) +
                                   " are not planes of the stack"};
        }
        return plane;
    }

    void need_window() const {
        if (!loaded_) throw ParameterRefusal{"the window of this stack is not loaded"};
    }

    // window() of the double-precision path: the frames bound where they
    // are, their bounds and the first sample that is not finite.
    py::tuple double_window(int32_t first, int32_t last, int32_t start, int32_t step) {
        {
            py::gil_scoped_release unlocked;
            const PlaneSeries plane = plane_series(first, last, start, step);
            const auto N = static_cast<std::size_t>(static_cast<int64_t>(last) - first + 1);
            const std::size_t samples = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
            const std::size_t frame_bytes = samples * item_bytes_;
            try {
                double_frames_.resize(N);
            } catch (const std::bad_alloc&) {
                throw StackRefusal{xop::kNoMemory, "no memory for a window of " + std::to_string(N) + " frames"};
            }
            for (std::size_t k = 0; k < N; ++k) {
                const auto frame = static_cast<std::size_t>(plane(first + static_cast<int64_t>(k)));
                double_frames_[k] = double_data_ + frame * frame_bytes;
            }
            bounds_ = xop::sample_bounds({double_frames_, type_}, samples, bounds_threads_);
            finite_ = bounds_.finite;
        }
        loaded_ = true;
        return py::make_tuple(bounds_.lowest, bounds_.highest);
    }

    // correlate() of the double-precision path: nothing is copied, the
    // background is subtracted from each sample as the traces are built.
    MapArrays correlate_double(const xop::BoxMapRequest& q, double background, int threads,
                               const py::object& progress) {
        if (!finite_) throw ParameterRefusal{"the window holds a sample that is not finite"};
        return run_map<double>(q, double_frames_.size(), [&](const xop::DoubleMapOutputs& out, std::size_t boxes) {
            return xop::box_map_double({double_frames_, type_}, background, q, out, threads, waiter(progress, boxes));
        });
    }

    // The waiting thread takes the GIL only to report progress and to see
    // Ctrl-C; an exception there (KeyboardInterrupt) stops the workers.
    static std::function<bool(std::size_t)> waiter(const py::object& progress, std::size_t boxes) {
        return [&progress, boxes](std::size_t done) {
            py::gil_scoped_acquire locked;
            if (!progress.is_none()) progress(done, boxes);
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            return true;
        };
    }

    xop::TiffStackReader reader_;
    py::object array_;                  // a stack in memory, kept alive while it is read
    const uint16_t* data_ = nullptr;    // its samples; nullptr for a file
    int32_t frames_ = 0, height_ = 0, width_ = 0;
    xop::FrameSet window_;
    xop::SampleBounds bounds_exact_;  // the window's lowest and highest sample
    // The double-precision path: the samples, their type and the window's
    // frames, bounds and finiteness.
    bool double_ = false;
    const char* double_data_ = nullptr;
    xop::SampleType type_ = xop::SampleType::float64;
    std::size_t item_bytes_ = 0;
    int bounds_threads_ = 1;
    std::vector<const void*> double_frames_;
    xop::DoubleBounds bounds_;
    bool finite_ = true;
    std::mutex busy_;
    bool loaded_ = false, correlated_ = false;
};

}  // namespace

// stackcorr.native.fit_boxes (fit_module.cpp).
void add_fit(py::module_& mod);

PYBIND11_MODULE(native, mod) {
    xop::console::quiet = true;
    xop::refusal_sink = keep_refusal;
    (void)xop::kernel_path();  // the dispatch settled before any worker asks

    static py::exception<StackRefusal> stack_error(mod, "StackRefusal");
    py::register_exception_translator([](std::exception_ptr ptr) {
        try {
            if (ptr) std::rethrow_exception(ptr);
        } catch (const StackRefusal& e) {
            py::object error = stack_error;
            PyErr_SetObject(error.ptr(), py::make_tuple(e.code, e.reason).ptr());
        } catch (const ParameterRefusal& e) {
            PyErr_SetString(PyExc_ValueError, e.reason.c_str());
        } catch (const NoMemory& e) {
            PyErr_SetString(PyExc_MemoryError, e.reason.c_str());
        }
    });

    py::enum_<Kind>(mod, "Kind")
        .value("multi_tau", Kind::multi_tau)
        .value("eight_lag", Kind::eight_lag)
        .value("linear", Kind::linear);
    mod.def("correlate", &correlate, py::arg("kind"), py::arg("a"), py::arg("b"), py::arg("m"), py::arg("levels"),
            py::arg("error"));
    mod.def(
        "correlate_traces",
        [](const py::array_t<double, py::array::c_style>& x, const py::array_t<double, py::array::c_style>& y,
           int32_t m, int32_t levels, bool error, bool blocking, int threads, int32_t segments) {
            // Row p of x with row p of y in double precision, as the map of
            // float samples correlates its traces: (g, err or None, sd or
            // None, segments or None), pairs x slots float64 each, the
            // segments pairs x segments x slots float32.
            if (x.ndim() != 2 || y.ndim() != 2 || x.shape(0) != y.shape(0) || x.shape(1) != y.shape(1)) {
                throw ParameterRefusal{"the two sets of traces differ in shape"};
            }
            parameter_check(xop::check_at_least_one(m, xop::kLagCountInvalid, "m"));
            parameter_check(xop::check_at_least_one(levels, xop::kLevelCountInvalid, "levels"));
            const auto pairs = static_cast<std::size_t>(x.shape(0)), N = static_cast<std::size_t>(x.shape(1));
            for (std::size_t i = 0; i < pairs * N; ++i) {
                if (!std::isfinite(x.data()[i]) || !std::isfinite(y.data()[i])) {
                    throw ParameterRefusal{"the traces hold a value that is not finite"};
                }
            }
            if (segments < 0) throw ParameterRefusal{"segments must be 0 (none) or more"};
            xop::BoxMapRequest q;
            q.m = m;
            q.levels = levels;
            q.segments = segments;
            const auto R = static_cast<py::ssize_t>(xop::multi_tau_slots(m, levels));
            const auto P = static_cast<py::ssize_t>(pairs);
            py::array_t<float> cut = segments > 0 ? py::array_t<float>({P, static_cast<py::ssize_t>(segments), R})
                                                  : py::array_t<float>();
            const std::span<float> pc = segments > 0
                                            ? std::span<float>(cut.mutable_data(), pairs * static_cast<std::size_t>(R) *
                                                                                       static_cast<std::size_t>(segments))
                                            : std::span<float>();
            py::array_t<double> g({P, R});
            py::array_t<double> err = error ? py::array_t<double>({P, R}) : py::array_t<double>();
            py::array_t<double> sd = blocking ? py::array_t<double>({P, R}) : py::array_t<double>();
            const auto values = pairs * static_cast<std::size_t>(R);
            const std::span<double> pg(g.mutable_data(), values);
            const std::span<double> pe = error ? std::span<double>(err.mutable_data(), values) : std::span<double>();
            const std::span<double> ps = blocking ? std::span<double>(sd.mutable_data(), values) : std::span<double>();
            {
                py::gil_scoped_release unlocked;
                try {
                    xop::correlate_double_rows({x.data(), pairs * N}, {y.data(), pairs * N}, pairs, N, q, pg, pe, ps,
                                               threads, pc);
                } catch (const std::bad_alloc&) {
                    throw NoMemory{"no memory for the correlators' working arrays"};
                }
            }
            return py::make_tuple(g, error ? py::object(err) : py::object(py::none()),
                                  blocking ? py::object(sd) : py::object(py::none()),
                                  segments > 0 ? py::object(cut) : py::object(py::none()));
        },
        py::arg("x"), py::arg("y"), py::arg("m"), py::arg("levels"), py::arg("error"), py::arg("blocking"),
        py::arg("threads") = 1, py::arg("segments") = 0);
    py::enum_<xop::DecayKind>(mod, "DecayKind")
        .value("exp", xop::DecayKind::exp)
        .value("exp2", xop::DecayKind::exp2)
        .value("poly", xop::DecayKind::poly);
    mod.def(
        "bleach_correct",
        [](const py::array& given, xop::DecayKind kind,
           const py::array_t<double, py::array::c_style>& params, const py::array_t<bool, py::array::c_style>& ok,
           double most_rise, int threads) {
            // Each row of `traces` corrected in place by its decay (row of
            // params) where ok; returns the fractions bleached (NaN: left).
            // The traces are the caller's own array, never a converted copy.
            if (!py::isinstance<py::array_t<double>>(given) || !(given.flags() & py::array::c_style) ||
                !given.writeable()) {
                throw ParameterRefusal{"the traces must be a writeable C-contiguous float64 array"};
            }
            auto traces = py::array_t<double, py::array::c_style>::ensure(given);
            if (traces.ndim() != 2 || params.ndim() != 2 || ok.ndim() != 1 || params.shape(0) != traces.shape(0) ||
                ok.shape(0) != traces.shape(0)) {
                throw ParameterRefusal{"the traces, decays and flags differ in rows"};
            }
            const std::size_t need = kind == xop::DecayKind::exp ? 2 : kind == xop::DecayKind::exp2 ? 4 : 1;
            if (static_cast<std::size_t>(params.shape(1)) < need) throw ParameterRefusal{"too few decay parameters"};
            const auto rows = static_cast<std::size_t>(traces.shape(0)), N = static_cast<std::size_t>(traces.shape(1));
            const auto k = static_cast<std::size_t>(params.shape(1));
            py::array_t<double> bleached(static_cast<py::ssize_t>(rows));
            const std::span<double> t(traces.mutable_data(), rows * N);
            const std::span<const double> p(params.data(), rows * k);
            const std::span<const char> flags(reinterpret_cast<const char*>(ok.data()), rows);
            const std::span<double> out(bleached.mutable_data(), rows);
            {
                py::gil_scoped_release unlocked;
                xop::bleach_correct_rows(t, rows, N, kind, p, k, flags, most_rise, out, threads);
            }
            return bleached;
        },
        py::arg("traces"), py::arg("kind"), py::arg("params"), py::arg("ok"), py::arg("most_rise"),
        py::arg("threads") = 1);
    add_fit(mod);
    mod.def("auto_levels", &auto_levels, py::arg("kind"), py::arg("m"), py::arg("frames"));
    mod.def("read_stack", &read_stack, py::arg("path"));
    py::class_<xop::BoxMapRequest>(mod, "BoxMapRequest")
        .def(py::init([](int32_t m, int32_t levels, int32_t box, int32_t dy, int32_t dx, bool error, bool blocking,
                         int32_t segments) {
                 if (segments < 0) throw ParameterRefusal{"segments must be 0 (none) or more"};
                 xop::BoxMapRequest q;
                 q.segments = segments;
                 q.m = m;
                 q.levels = levels;
                 q.box = box;
                 q.dy = dy;
                 q.dx = dx;
                 q.error = error;
                 q.blocking = blocking;
                 return q;
             }),
             py::arg("m"), py::arg("levels"), py::arg("box"), py::arg("dy"), py::arg("dx"), py::arg("error"),
             py::arg("blocking"), py::arg("segments") = 0)
        .def_readonly("m", &xop::BoxMapRequest::m)
        .def_readonly("levels", &xop::BoxMapRequest::levels)
        .def_readonly("box", &xop::BoxMapRequest::box)
        .def_readonly("dy", &xop::BoxMapRequest::dy)
        .def_readonly("dx", &xop::BoxMapRequest::dx)
        .def_readonly("error", &xop::BoxMapRequest::error)
        .def_readonly("blocking", &xop::BoxMapRequest::blocking)
        .def_readonly("segments", &xop::BoxMapRequest::segments);
    py::class_<MapArrays>(mod, "MapArrays")
        .def_readonly("g", &MapArrays::g)
        .def_readonly("err", &MapArrays::err)
        .def_readonly("mean", &MapArrays::mean)
        .def_readonly("sd", &MapArrays::sd)
        .def_readonly("workers", &MapArrays::workers)
        .def_readonly("segments", &MapArrays::segments);
    py::class_<MapStack>(mod, "MapStack")
        .def(py::init<const std::string&, int>(), py::arg("path"), py::arg("threads") = 1)
        .def(py::init<const py::array_t<uint16_t, py::array::c_style>&>(), py::arg("samples"))
        .def(py::init([](const py::array& samples, int threads) {
                 return std::make_unique<MapStack>(DoubleSamples{samples, threads});
             }),
             py::arg("double_samples"), py::arg("threads") = 1)
        .def_property_readonly("frames", &MapStack::frames)
        .def_property_readonly("height", &MapStack::height)
        .def_property_readonly("width", &MapStack::width)
        .def_property_readonly("description", &MapStack::description)
        .def_property_readonly("arithmetic", &MapStack::arithmetic)
        .def_property_readonly("nonfinite", &MapStack::nonfinite)
        .def("window", &MapStack::window, py::arg("first"), py::arg("last"), py::arg("start") = 0,
             py::arg("step") = 1, py::arg("threads") = 1)
        .def("traces", &MapStack::traces, py::arg("request"), py::arg("background"), py::arg("first_row"),
             py::arg("row_count"), py::arg("threads"), py::arg("partner"))
        .def("samples_below", &MapStack::samples_below, py::arg("background"))
        .def("correlate", &MapStack::correlate, py::arg("request"), py::arg("background"), py::arg("threads"),
             py::arg("progress"), py::arg("band_rows") = 0);
    mod.def(
        "background_offset",
        [](double background, uint16_t lowest, uint16_t highest) -> py::object {
            const auto offset = xop::background_offset(background, {lowest, highest});
            return offset ? py::object(py::int_(*offset)) : py::object(py::none());
        },
        py::arg("background"), py::arg("lowest"), py::arg("highest"),
        "The whole number every sample of lowest .. highest loses to the background, or None where it clips.");
    mod.def(
        "plan_bands",
        [](xop::BoxMapRequest q, int32_t width, int32_t height, std::size_t frames, std::size_t budget) {
            q.width = width;
            q.height = height;
            if (q.box < 1 || q.box > width || q.box > height) throw ParameterRefusal{"the box does not fit the frame"};
            const xop::BandPlan plan = xop::plan_bands(q, frames, budget);
            return py::make_tuple(plan.rows, plan.bytes);
        },
        py::arg("request"), py::arg("width"), py::arg("height"), py::arg("frames"), py::arg("budget"));
    mod.def("_fail_thread_starts", [](long after) {
        // For the tests: from the after-th box-map worker thread on, none
        // starts, as when the process is out of threads or address space;
        // 0 lets every thread start again.
        if (after <= 0) {
            xop::fault::stop();
            return;
        }
        xop::fault::start();
        xop::fault::arm(xop::fault::Point::thread_start, after, true);
    });
    mod.attr("kernel_path") = xop::kernel_path_name(xop::kernel_path());
    mod.def("kernels", [] {
        py::list rows;
        for (const xop::KernelServed& row : xop::kernels_served()) rows.append(py::make_tuple(row.kernel, row.variant));
        return rows;
    });
}
