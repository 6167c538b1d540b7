// stackcorr._stackcorr: the library's reader and kernels for Python. The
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
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/call/analysis_call.h"
#include "kernels/blocking_error.h"
#include "core/traces/box_traces.h"
#include "core/report/console_messages.h"
#include "core/tiff/frame_window.h"
#include "kernels/dispatch.h"
#include "kernels/multi_tau.h"
#include "core/report/refusal.h"
#include "core/report/result_codes.h"
#include "core/tiff/tiff_stack_reader.h"
#include "kernels/linear_lag.h"
#include "kernels/eight_lag.h"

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

enum class Kind { multi_tau, eight_lag, linear };

Kind kind_of(int kind) {
    switch (kind) {
        case 0: return Kind::multi_tau;
        case 1: return Kind::eight_lag;
        case 2: return Kind::linear;
        default: throw ParameterRefusal{"unknown kind of lag scale"};
    }
}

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
py::tuple correlate(int kind_code, const Traces& a, const Traces& b, int32_t m, int32_t levels, bool error) {
    const Kind kind = kind_of(kind_code);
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

constexpr xop::ReaderVariant kReader = xop::reader_variant(xop::Deliverable::boxcorr);

void stack_check(int32_t code) {
    if (code != xop::kOk) throw StackRefusal{code, refusal_reason(code)};
}

// The whole stack, (frames, height, width).
py::array_t<uint16_t> read_stack(const std::string& path) {
    if (path.size() >= 1024) throw StackRefusal{xop::kPathTooLong, "the path is 1024 bytes or longer"};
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

struct MapParams {
    int32_t m, levels, box, dy, dx, first, last;
    bool error;
    double background;
    int threads;
    bool blocking;  // also the blocking standard error of every slot
};

// The traces of `chunk` boxes of the map at a time, in raster order, per
// worker: at most about 4 MB of 64-bit samples a trace set.
std::size_t chunk_of(std::size_t frames) {
    std::size_t c = (std::size_t{4} << 20) / (std::max<std::size_t>(frames, 1) * sizeof(int64_t));
    std::size_t p = 1;
    while (p * 2 <= c && p < 64) p *= 2;
    return p;
}

// Correlates every box of the map with its partner. g and err (rows x cols x
// R, err only in the error mode) start as NaN; `mean` gets every box's mean
// sample. The boxes are dealt out a chunk at a time to `threads` workers;
// each pair's values depend on its traces only, whatever worker takes it.
py::tuple image_correlation(const std::string& path, MapParams p, const py::object& progress) {
    if (path.size() >= 1024) throw StackRefusal{xop::kPathTooLong, "the path is 1024 bytes or longer"};
    parameter_check(xop::check_at_least_one(p.m, xop::kLagCountInvalid, "m"));
    if (p.levels != 0) parameter_check(xop::check_at_least_one(p.levels, xop::kLevelCountInvalid, "levels"));
    parameter_check(xop::check_at_least_one(p.box, xop::kBoxOutsideFrame, "the box side"));
    parameter_check(xop::check_at_least_one(p.threads, xop::kNoMemory, "the number of threads"));

    xop::TiffStackReader reader;
    xop::FrameSet window;
    {
        py::gil_scoped_release unlocked;
        stack_check(xop::tiff_stack_scan(path.c_str(), kReader, reader));
        if (p.last == 0) p.last = reader.counter;
        parameter_check(xop::check_frame_range(p.first, p.last, reader.counter));
        const int32_t W = reader.tiffh.width, H = reader.tiffh.height;
        if (W / p.box < 1 || H / p.box < 1) {
            throw ParameterRefusal{"a " + std::to_string(p.box) + " x " + std::to_string(p.box) +
                                   " box does not fit in the " + std::to_string(W) + " x " + std::to_string(H) +
                                   " frame"};
        }
        const int64_t N = static_cast<int64_t>(p.last) - p.first + 1;
        if (p.levels == 0) {
            p.levels = auto_levels(Kind::multi_tau, p.m, N);
            if (p.levels == 0) {
                throw ParameterRefusal{std::to_string(N) + " frames are fewer than m = " + std::to_string(p.m) +
                                       " lags"};
            }
        }
        if (xop::frame_window_share(p.first, p.last, W, H, window) != xop::kOk) {
            throw StackRefusal{xop::kNoMemory, "no memory for a window of " + std::to_string(N) + " frames"};
        }
        reader.keep_first = p.first;
        reader.keep_last = p.last;
        stack_check(xop::tiff_stack_load(reader, kReader));
        xop::frame_window_fill(window, reader.frames, p.first);
        xop::frame_window_subtract(window, p.background);
    }

    const int32_t W = reader.tiffh.width, H = reader.tiffh.height, s = p.box;
    const py::ssize_t rows = H / s, cols = W / s;
    const int64_t R = xop::multi_tau_slots(p.m, p.levels);
    const auto frames = window.frames();
    const std::size_t N = frames.size();
    const std::size_t boxes = static_cast<std::size_t>(rows * cols);

    py::array_t<float> g({rows, cols, static_cast<py::ssize_t>(R)});
    py::array_t<float> err = p.error ? py::array_t<float>({rows, cols, static_cast<py::ssize_t>(R)}) : py::array_t<float>();
    py::array_t<double> mean({rows, cols});
    float* pg = g.mutable_data();
    float* pe = p.error ? err.mutable_data() : nullptr;
    double* pm = mean.mutable_data();
    py::array_t<float> sd = p.blocking ? py::array_t<float>({rows, cols, static_cast<py::ssize_t>(R)}) : py::array_t<float>();
    float* psd = p.blocking ? sd.mutable_data() : nullptr;

    const std::size_t chunk = chunk_of(N);
    const std::size_t chunks = (boxes + chunk - 1) / chunk;
    const auto workers = static_cast<std::size_t>(std::min<std::size_t>(static_cast<std::size_t>(p.threads), chunks));
    std::atomic<std::size_t> next{0}, done{0};
    std::atomic<bool> cancel{false};
    std::mutex lock;
    std::condition_variable finished;
    std::size_t running = workers;
    std::exception_ptr failure;

    auto work = [&] {
        try {
            std::vector<int64_t> leading(chunk * N), delayed(chunk * N);
            std::vector<int32_t> corners1(chunk), corners2(chunk);
            std::vector<char> inside(chunk);
            Work arrays(N);
            xop::BlockingWork blocking(p.blocking ? N : 0);
            for (std::size_t c; !cancel.load(std::memory_order_relaxed) && (c = next.fetch_add(1)) < chunks;) {
                const std::size_t k0 = c * chunk, count = std::min(chunk, boxes - k0);
                for (std::size_t j = 0; j < count; ++j) {
                    const auto r = static_cast<int64_t>((k0 + j) / static_cast<std::size_t>(cols));
                    const auto q = static_cast<int64_t>((k0 + j) % static_cast<std::size_t>(cols));
                    const int64_t y0 = r * s, x0 = q * s, y1 = y0 + p.dy, x1 = x0 + p.dx;
                    inside[j] = y1 >= 0 && x1 >= 0 && y1 + s <= H && x1 + s <= W;
                    corners1[j] = static_cast<int32_t>(y0 * W + x0);
                    corners2[j] = inside[j] ? static_cast<int32_t>(y1 * W + x1) : corners1[j];
                }
                xop::box_trace_rows(frames, W, std::span<const int32_t>(corners1).first(count),
                                    std::span<const int32_t>(corners2).first(count), s,
                                    std::span<int64_t>(leading).first(count * N),
                                    std::span<int64_t>(delayed).first(count * N));
                for (std::size_t j = 0; j < count; ++j) {
                    const std::size_t k = k0 + j;
                    const std::span<const int64_t> x(leading.data() + j * N, N), y(delayed.data() + j * N, N);
                    int64_t sum = 0;
                    for (int64_t v : x) sum += v;
                    pm[k] = N == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(N) / (static_cast<double>(s) * s);
                    const std::span<float> record(pg + k * R, static_cast<std::size_t>(R));
                    const std::span<float> e = pe != nullptr ? std::span<float>(pe + k * R, record.size()) : std::span<float>();
                    const std::span<float> sd_record = psd != nullptr ? std::span<float>(psd + k * R, record.size())
                                                                      : std::span<float>();
                    if (!inside[j]) {
                        std::fill(record.begin(), record.end(), std::numeric_limits<float>::quiet_NaN());
                        std::fill(e.begin(), e.end(), std::numeric_limits<float>::quiet_NaN());
                        std::fill(sd_record.begin(), sd_record.end(), std::numeric_limits<float>::quiet_NaN());
                        continue;
                    }
                    if (psd != nullptr) xop::blocking_error(x, y, p.m, p.levels, blocking, sd_record);
                    std::fill(record.begin(), record.end(), 0.0f);
                    std::fill(e.begin(), e.end(), 0.0f);
                    xop::multi_tau_correlate(x, y, xop::box_scale(p.m, p.levels),
                                             p.error ? xop::MultiTauMode::error_estimate : xop::MultiTauMode::exact,
                                             arrays.spans(), record, e);
                }
                done.fetch_add(count, std::memory_order_relaxed);
            }
        } catch (...) {
            std::lock_guard<std::mutex> hold(lock);
            if (!failure) failure = std::current_exception();
            cancel = true;
        }
        std::lock_guard<std::mutex> hold(lock);
        if (--running == 0) finished.notify_all();
    };

    std::vector<std::thread> pool;
    {
        py::gil_scoped_release unlocked;
        pool.reserve(workers);
        for (std::size_t t = 0; t < workers; ++t) pool.emplace_back(work);
    }
    // The waiting thread holds the GIL only to report progress and to see
    // Ctrl-C; an exception there (KeyboardInterrupt) stops the workers first.
    try {
        for (;;) {
            bool over = false;
            {
                py::gil_scoped_release unlocked;
                std::unique_lock<std::mutex> hold(lock);
                over = finished.wait_for(hold, std::chrono::milliseconds(100), [&] { return running == 0; });
            }
            if (!progress.is_none()) progress(done.load(), boxes);
            if (over) break;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
    } catch (...) {
        cancel = true;
        {
            py::gil_scoped_release unlocked;
            for (std::thread& t : pool) t.join();
        }
        throw;
    }
    for (std::thread& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
    return py::make_tuple(g, p.error ? py::object(err) : py::object(py::none()), mean, p.levels,
                          static_cast<int64_t>(N), py::make_tuple(reader.counter, H, W),
                          p.blocking ? py::object(sd) : py::object(py::none()));
}

}  // namespace

PYBIND11_MODULE(_stackcorr, mod) {
    xop::console::quiet = true;
    xop::refusal_sink = keep_refusal;
    (void)xop::kernel_path();  // the dispatch settled before any worker asks

    static py::exception<StackRefusal> stack_error(mod, "_StackRefusal");
    py::register_exception_translator([](std::exception_ptr ptr) {
        try {
            if (ptr) std::rethrow_exception(ptr);
        } catch (const StackRefusal& e) {
            py::object error = stack_error;
            PyErr_SetObject(error.ptr(), py::make_tuple(e.code, e.reason).ptr());
        } catch (const ParameterRefusal& e) {
            PyErr_SetString(PyExc_ValueError, e.reason.c_str());
        }
    });

    mod.def("correlate", &correlate, py::arg("kind"), py::arg("a"), py::arg("b"), py::arg("m"), py::arg("levels"),
            py::arg("error"));
    mod.def("auto_levels", [](int kind, int32_t m, int64_t n) { return auto_levels(kind_of(kind), m, n); });
    mod.def("read_stack", &read_stack, py::arg("path"));
    mod.def(
        "image_correlation",
        [](const std::string& path, int32_t m, int32_t levels, int32_t box, int32_t dy, int32_t dx, bool error,
           int32_t first, int32_t last, double background, int threads, const py::object& progress, bool blocking) {
            return image_correlation(path, {m, levels, box, dy, dx, first, last, error, background, threads, blocking},
                                     progress);
        },
        py::arg("path"), py::arg("m"), py::arg("levels"), py::arg("box"), py::arg("dy"), py::arg("dx"),
        py::arg("error"), py::arg("first"), py::arg("last"), py::arg("background"), py::arg("threads"),
        py::arg("progress"), py::arg("blocking") = false);
    mod.attr("kernel_path") = xop::kernel_path_name(xop::kernel_path());
    mod.def("kernels", [] {
        py::list rows;
        for (const xop::KernelServed& row : xop::kernels_served()) rows.append(py::make_tuple(row.kernel, row.variant));
        return rows;
    });
}
