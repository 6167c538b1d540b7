// stackcorr.native.fit_boxes: the imaging FCS fit of many boxes at once
// (kernels/box_fit.h) on threads, for stackcorr.fit. The elementwise
// functions are the inner loops of the ufuncs the package passes (numpy's
// exp, expm1, log, log1p and scipy's erf), called on contiguous rows as numpy
// calls them, so that each box gets the bits of the package's numpy fit on
// any machine numpy's own dispatch runs on.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/ndarraytypes.h>
#include <numpy/ufuncobject.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <cstdint>
#include <exception>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kernels/box_fit.h"

namespace py = pybind11;

namespace {

// A ufunc's inner loop for one float64 argument and result.
struct UfuncLoop {
    PyUFuncGenericFunction loop = nullptr;
    void* data = nullptr;
    bool clear_flags = false;  // scipy's loops report the floating-point flags they find raised
};

// Runs the loop in place: numpy picks its SIMD loop for an input and an
// output that are one array or lie a vector apart, and its scalar one for
// two arrays closer than that, as small working arrays may be; in place, a
// value gets the SIMD loop's bits as it does in the package's large arrays.
void call_loop(const double* in, double* out, std::size_t n, const void* context) {
    const auto* u = static_cast<const UfuncLoop*>(context);
    // The fit's own arithmetic raises flags (a NaN where a box has no
    // data) that are not scipy's to report. scipy reports none for an
    // inexact result, which nearly every step raises: the others are
    // looked at, and cleared only where one is raised (a clear costs a
    // hundred cycles, a look a few).
    constexpr int kReported = FE_ALL_EXCEPT & ~FE_INEXACT;
    if (u->clear_flags && std::fetestexcept(kReported) != 0) std::feclearexcept(kReported);
    if (in != out) std::copy(in, in + n, out);
    char* args[2] = {reinterpret_cast<char*>(out), reinterpret_cast<char*>(out)};
    const npy_intp dimensions[1] = {static_cast<npy_intp>(n)};
    const npy_intp steps[2] = {sizeof(double), sizeof(double)};
    u->loop(args, dimensions, steps, u->data);
}

UfuncLoop double_loop(const py::handle& function, const py::handle& ufunc_type) {
    if (!py::isinstance(function, ufunc_type)) {
        throw std::invalid_argument("the fit's functions must be ufuncs");
    }
    const auto* u = reinterpret_cast<const PyUFuncObject*>(function.ptr());
    if (u->nin != 1 || u->nout != 1) throw std::invalid_argument("the fit's functions must take one argument");
    for (int i = 0; i < u->ntypes; ++i) {
        const char* types = u->types + static_cast<std::ptrdiff_t>(i) * u->nargs;
        if (types[0] == NPY_DOUBLE && types[1] == NPY_DOUBLE && u->functions[i] != nullptr) {
            return {u->functions[i], u->data != nullptr ? u->data[i] : nullptr};
        }
    }
    throw std::invalid_argument("a fit function has no float64 loop");
}

template <class T>
using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;

template <class T>
std::span<const T> items(const Array<T>& a) {
    return {a.data(), static_cast<std::size_t>(a.size())};
}

py::tuple fit_boxes(int32_t model, const Array<int32_t>& transforms, const Array<double>& fixed,
                    const Array<int32_t>& free, const Array<double>& tau, const Array<double>& lo,
                    const Array<double>& hi, const Array<double>& log_width, const Array<double>& grid,
                    const Array<double>& geometry, int32_t weights, const Array<double>& y,
                    const Array<uint8_t>& finite, const py::object& errors_arg, const py::object& segments_arg,
                    const py::object& segment_rows_arg, int64_t first_lag, const py::object& functions, int threads,
                    int iterations) {
    const auto P = static_cast<std::size_t>(transforms.size()), k = static_cast<std::size_t>(free.size());
    const auto n = static_cast<std::size_t>(tau.size());
    if (model < 0 || model > 2 || weights < 0 || weights > 2) throw std::invalid_argument("unknown model or weights");
    if (fixed.size() != transforms.size() || k == 0 || k > 8 || lo.size() != free.size() ||
        hi.size() != free.size() || log_width.size() != free.size() || geometry.size() != 4 || n == 0) {
        throw std::invalid_argument("the fit's parameters do not fit together");
    }
    for (std::size_t c = 0; c < k; ++c) {
        if (free.data()[c] < 0 || static_cast<std::size_t>(free.data()[c]) >= P) {
            throw std::invalid_argument("a free parameter's number is out of range");
        }
    }
    for (std::size_t j = 0; j < P; ++j) {
        if (transforms.data()[j] < 0 || transforms.data()[j] > 2) throw std::invalid_argument("unknown transform");
    }
    const std::size_t needed = model == 1 ? 5 : 3;
    if (P != needed) throw std::invalid_argument("the model's parameters are not its own");
    if (y.ndim() != 2 || static_cast<std::size_t>(y.shape(1)) != n || finite.ndim() != 2 ||
        finite.shape(0) != y.shape(0) || finite.shape(1) != y.shape(1)) {
        throw std::invalid_argument("the boxes' data are not rows x lags");
    }
    const auto rows = static_cast<std::size_t>(y.shape(0));
    Array<double> errors;
    std::size_t blocks = 0;
    if (weights == 1) {
        errors = Array<double>::ensure(errors_arg);
        if (!errors || errors.ndim() != 2 || errors.shape(0) != y.shape(0) || errors.shape(1) != y.shape(1)) {
            throw std::invalid_argument("the standard errors are not rows x lags");
        }
    }
    // The segments as the map holds them (boxes x blocks x slots, float32
    // or float64): box b's are those of box segment_rows[b], slots
    // first_lag .. first_lag + n - 1.
    Array<float> segments32;
    Array<double> segments64;
    Array<int64_t> segment_rows;
    std::size_t slots = 0, all_rows = 0;
    if (weights == 2) {
        if (!py::isinstance<py::array>(segments_arg) || py::reinterpret_borrow<py::array>(segments_arg).ndim() != 3) {
            throw std::invalid_argument("the segments are not boxes x blocks x slots");
        }
        const auto given = py::reinterpret_borrow<py::array>(segments_arg);
        if (py::isinstance<py::array_t<float>>(given)) {
            segments32 = Array<float>::ensure(given);
        } else {
            segments64 = Array<double>::ensure(given);
        }
        segment_rows = Array<int64_t>::ensure(segment_rows_arg);
        if (!segment_rows || segment_rows.ndim() != 1 || static_cast<std::size_t>(segment_rows.size()) != rows) {
            throw std::invalid_argument("the segments' rows are not one a box");
        }
        blocks = static_cast<std::size_t>(given.shape(1));
        slots = static_cast<std::size_t>(given.shape(2));
        all_rows = static_cast<std::size_t>(given.shape(0));
        if (blocks < 3 || first_lag < 0 || static_cast<std::size_t>(first_lag) + n > slots) {
            throw std::invalid_argument("the segments do not hold the lags fitted");
        }
        for (std::size_t b = 0; b < rows; ++b) {
            if (segment_rows.data()[b] < 0 || static_cast<std::size_t>(segment_rows.data()[b]) >= all_rows) {
                throw std::invalid_argument("a segments' row is out of range");
            }
        }
    }
    std::vector<xop::Transform> kinds(P);
    for (std::size_t j = 0; j < P; ++j) kinds[j] = static_cast<xop::Transform>(transforms.data()[j]);

    xop::FitMath math = xop::libm_fit_math();
    UfuncLoop loops[5];
    if (!functions.is_none()) {
        const auto list = py::reinterpret_borrow<py::sequence>(functions);
        if (list.size() != 5) throw std::invalid_argument("the fit takes five functions: exp, expm1, log, log1p, erf");
        const py::object ufunc_type = py::module_::import("numpy").attr("ufunc");
        xop::ElementFunction* targets[5] = {&math.exp, &math.expm1, &math.log, &math.log1p, &math.erf};
        for (std::size_t i = 0; i < 5; ++i) {
            loops[i] = double_loop(list[i], ufunc_type);
            loops[i].clear_flags = i == 4;
            *targets[i] = {call_loop, &loops[i]};
        }
    }

    xop::BoxFitSetup setup;
    setup.model = static_cast<xop::FitModel>(model);
    setup.transforms = kinds;
    setup.fixed = items(fixed);
    setup.free = items(free);
    setup.tau = items(tau);
    setup.lo = items(lo);
    setup.hi = items(hi);
    setup.log_width = items(log_width);
    setup.grid = items(grid);
    setup.a = geometry.data()[0];
    setup.w0 = geometry.data()[1];
    setup.psf_z = geometry.data()[2];
    setup.overlap_w0 = geometry.data()[3];
    setup.weights = static_cast<xop::FitWeights>(weights);
    setup.blocks = blocks;
    setup.iterations = iterations;
    // The start's shapes once for every box (they depend on the lags and the
    // geometry alone).
    std::vector<double> shapes(setup.grid.size() * setup.tau.size());
    {
        xop::BoxFitWork scratch;
        xop::fit_grid_shapes(setup, math, scratch, shapes);
    }
    setup.shapes = shapes;

    const auto R = static_cast<py::ssize_t>(rows), K = static_cast<py::ssize_t>(k);
    py::array_t<double> theta({R, K}), cov({R, K, K});
    py::array_t<double> chi2(R), log_evidence(R), shrinkage(R), expected(R);
    py::array_t<bool> converged(R);
    double *pt = theta.mutable_data(), *pc = cov.mutable_data(), *p2 = chi2.mutable_data();
    double *pl = log_evidence.mutable_data(), *ps = shrinkage.mutable_data(), *pe = expected.mutable_data();
    bool* pv = converged.mutable_data();
    const double* py_ = y.data();
    const uint8_t* pf = finite.data();
    const double* perr = weights == 1 ? errors.data() : nullptr;
    const float* pseg32 = segments32 ? segments32.data() : nullptr;
    const double* pseg64 = segments64 ? segments64.data() : nullptr;
    const int64_t* pseg_rows = weights == 2 ? segment_rows.data() : nullptr;
    std::exception_ptr failure;
    std::mutex lock;
    {
        py::gil_scoped_release unlocked;
        // Boxes go to the threads in shares of a fixed size; each box's fit
        // depends on its own data alone, so any thread count gives the same
        // values.
        constexpr std::size_t kShare = 8;
        const std::size_t shares = (rows + kShare - 1) / kShare;
        std::atomic<std::size_t> next{0};
        const auto work = [&] {
            try {
                xop::BoxFitWork scratch;
                std::vector<double> deviations(blocks * n);
                for (std::size_t share; (share = next.fetch_add(1)) < shares;) {
                    for (std::size_t b = share * kShare; b < std::min(rows, (share + 1) * kShare); ++b) {
                        xop::BoxData box;
                        box.y = {py_ + b * n, n};
                        box.finite = {pf + b * n, n};
                        if (perr != nullptr) box.errors = {perr + b * n, n};
                        if (pseg_rows != nullptr) {
                            // The box's segments at the lags fitted, 0 at a lag not fitted.
                            const auto row = static_cast<std::size_t>(pseg_rows[b]);
                            const std::size_t at = row * blocks * slots + static_cast<std::size_t>(first_lag);
                            for (std::size_t blk = 0; blk < blocks; ++blk) {
                                for (std::size_t j = 0; j < n; ++j) {
                                    const std::size_t i = at + blk * slots + j;
                                    const double v = pseg32 != nullptr ? static_cast<double>(pseg32[i]) : pseg64[i];
                                    deviations[blk * n + j] = pf[b * n + j] != 0 ? v : 0.0;
                                }
                            }
                            box.segments = deviations;
                        }
                        xop::BoxFitOut out;
                        out.theta = {pt + b * k, k};
                        out.cov = {pc + b * k * k, k * k};
                        xop::fit_box(setup, math, box, scratch, out);
                        p2[b] = out.chi2;
                        pv[b] = out.converged;
                        pl[b] = out.log_evidence;
                        ps[b] = out.shrinkage;
                        pe[b] = out.expected;
                    }
                }
            } catch (...) {
                std::lock_guard<std::mutex> hold(lock);
                if (!failure) failure = std::current_exception();
                next = shares;
            }
        };
        const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), shares);
        std::vector<std::thread> pool;
        for (std::size_t t = 1; t < wanted; ++t) {
            try {
                pool.emplace_back(work);
            } catch (const std::system_error&) {
                break;
            }
        }
        work();
        for (std::thread& t : pool) t.join();
    }
    if (failure) std::rethrow_exception(failure);
    return py::make_tuple(theta, cov, chi2, converged, log_evidence, shrinkage, expected);
}

}  // namespace

void add_fit(py::module_& mod) {
    mod.def("fit_boxes", &fit_boxes, py::arg("model"), py::arg("transforms"), py::arg("fixed"), py::arg("free"),
            py::arg("tau"), py::arg("lo"), py::arg("hi"), py::arg("log_width"), py::arg("grid"), py::arg("geometry"),
            py::arg("weights"), py::arg("y"), py::arg("finite"), py::arg("errors"), py::arg("segments"),
            py::arg("segment_rows"), py::arg("first_lag"), py::arg("functions"), py::arg("threads") = 1,
            py::arg("iterations") = 500);
}
