// Which variant of the leaf kernels runs: the plain C++ loops (the reference
// every other variant reproduces bit for bit), SSE2, AVX2 or AVX-512.
//
// One table of function pointers a variant holds every leaf kernel; a
// variant that gains nothing over the plain loop for a kernel lists the
// plain one and says so (Kernel::code); the AVX-512 variant lists the AVX2
// leaf where it gains nothing over that. The composite kernels (multi-tau,
// double-precision multi-tau, exact lag sums, linear lags, background, mean
// image) run their leaves from
// the table they are given, by default active_kernels(), and never ask which
// variant it is.
//
// The vector variants only regroup what the plain loops compute: integer
// sums in another order (exact), float running sums of independent lags side
// by side in the lanes of one register, each lane in the plain order. A
// variant that cannot be exact for some input (a bound it needs does not
// hold) hands that input to the plain loop.
//
// Choosing: the environment variable STACKCORR_KERNELS=plain|sse2|avx2|avx512
// forces a variant; unset or empty, the best the processor has serves. A
// forced variant the processor lacks, or a value that names no variant, is
// not an error: every variant gives the same bits, so the best variant the
// processor has serves instead and KernelChoice::note says why (xophost
// --kernels prints it). A plug-in has nowhere to report a refusal before its
// first call, and a refusal would stop analyses whose results cannot differ.
// The choice is made once, on the first call of kernel_choice() (or of
// anything that reads it), safely from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace xop {

enum class KernelPath : int32_t { plain, sse2, avx2, avx512 };

const char* kernel_path_name(KernelPath path);

// "plain", "sse2", "avx2" or "avx512" as the path it names; anything else:
// nullopt.
std::optional<KernelPath> parse_kernel_path(const char* text);

// The leaf kernels, their contracts. Every variant of a leaf has exactly the
// plain one's contract and result.

// out[g] = sum of a[i] x b[i + first + g] over i in [begin, min(end, length -
// first - g)), g = 0 .. count - 1, in 64-bit two's-complement arithmetic
// (exact when every such sum is known to fit int64). `narrow`: every element
// read lies in [0, 2^32), so one 32 x 32 -> 64 bit product each is exact.
// Every lag must have at least `begin` terms: first + count - 1 < length - begin.
using LagProductsKernel = void(const int64_t* a, const int64_t* b, std::size_t length, std::size_t begin,
                               std::size_t end, std::size_t first, std::size_t count, bool narrow, int64_t* out);

// lag_products_small, a LagProductsKernel: lag_products where every element
// read lies in [0, 2^15), so that two products fit a signed 32-bit lane
// (a variant may form them 16 bits a lane, two terms a 32-bit sum). The
// result is lag_products'.

// The sum of v[from .. to) in 64-bit two's-complement arithmetic (exact when
// it is known to fit int64).
using WrappingSumKernel = int64_t(const int64_t* v, std::size_t from, std::size_t to);

// The largest element of v[0 .. n) (at least 0) and whether any is negative
// (the largest then means nothing). n = 0 gives 0, false.
using LargestElementKernel = int64_t(const int64_t* v, std::size_t n, bool& negative);

// The float running sums of the error-estimating multi-tau mode for the lags
// tau = first .. first + count - 1 of one level (n_lev elements): sums[4 j ..
// 4 j + 3] receive Sxy, Sqq, Sx, Sy of lag first + j over its n_lev - tau
// frames, each sum double(S) + term rounded to float after every term, t in
// frame order from 0 (kernels/multi_tau.h). Every element of X and Y lies in
// [0, 2^52) and every product x y below 2^53, so that each term is an exact
// double and p x p the square rounded once; first + count - 1 < n_lev.
using ErrorSumsKernel = void(const int64_t* X, const int64_t* Y, int64_t n_lev, int64_t first, int64_t count,
                             float* sums);

// error_sums_small, an ErrorSumsKernel: error_sums on inputs whose sums
// Sxy, Sx and Sy cannot round inside their double additions. Every element
// of X and Y and every product x y lies in [0, 2^24), an exact float; n_lev
// < 2^24 and n_lev x (the largest element, and the largest product) < 2^51,
// so that every running float sum (at most e times the exact one) plus its
// next term is an integer below 2^53, exact in double. float(double(S) + v)
// is then the float sum S + v, and a variant may add those three in float
// lanes; Sqq keeps its double additions. The bits are error_sums'.

// What every pair of an error_sums_group call admits, loosest last:
//   float_sums    the inputs of error_sums_small;
//   float_counts  error_sums' inputs whose Sx and Sy cannot round inside
//                 their double additions: every element below 2^24, n_lev
//                 < 2^24 and n_lev x the largest element < 2^51 (the note
//                 above, for the elements alone), and n_lev x the square of
//                 the largest product below 2^120, so that every Sqq stays a
//                 finite float;
//   doubles       error_sums' inputs.
enum class ErrorLanes { float_sums, float_counts, doubles };

// error_sums of several pairs of one level length at once (1 ..
// kErrorGroup pairs): pair g's traces are X[g] and Y[g], its sums go to
// sums[4 count g .. 4 count (g + 1)), each pair's inputs are as `lanes`
// says and its bits are error_sums' for it alone. The pairs' chains are
// independent, so that a variant may run them side by side: AVX-512 eight
// at a time, AVX2 four (a group of eight in two halves).
inline constexpr int64_t kErrorGroup = 8;
using ErrorSumsGroupKernel = void(const int64_t* const* X, const int64_t* const* Y, int64_t pairs, int64_t n_lev,
                                  int64_t first, int64_t count, ErrorLanes lanes, float* sums);

// The double-precision multi-tau sums (kernels/multi_tau_double.h) of the
// lags tau = first .. first + count - 1 of one level (n_lev elements): sums[3
// j .. 3 j + 2] receive Sxy, Sx, Sy of lag first + j over its n = n_lev - tau
// terms, t in frame order from 0, each term added to its running double sum
// in turn. first + count - 1 < n_lev.
using DoubleLagSumsKernel = void(const double* X, const double* Y, int64_t n_lev, int64_t first, int64_t count,
                                 double* sums);

// The second pass of the double-precision error for the same lags:
// spread[j] = the sum over t = 0 .. n - 1, in order, of (X[t] Y[t + tau] -
// mean[j])^2, tau = first + j, each product, difference and square rounded
// apart. first + count - 1 < n_lev.
using DoubleLagSpreadKernel = void(const double* X, const double* Y, int64_t n_lev, int64_t first, int64_t count,
                                   const double* mean, double* spread);

// One binning of the multi-tau correlator: copy[i] = from[i], i < n, then
// bins[b] = copy[2 b] + copy[2 b + 1], b < n / 2; `copy` null: no copy, the
// same bins. `bins` may be `from`.
using BinByTwoKernel = void(const int64_t* from, int64_t* copy, int64_t* bins, std::size_t n);

// s[i] = subtract_background(s[i], background) (kernels/background.h), i < n.
using SubtractBackgroundKernel = void(uint16_t* s, std::size_t n, double background);

// acc[i] = acc[i] + frame[i] in 32-bit float arithmetic, one rounding per
// addition, i < n.
using AccumulateFrameKernel = void(float* acc, const uint16_t* frame, std::size_t n);

// acc[i] = acc[i] / frames, a 32-bit float quotient, i < n.
using DivideByFramesKernel = void(float* acc, std::size_t n, float frames);

// The smallest and largest of frame[0 .. n), folded into lo and hi.
using FoldExtremesKernel = void(const uint16_t* frame, std::size_t n, uint16_t& lo, uint16_t& hi);

// rows[j x stride + t] = tile[t][pixel + j], t < kPixelRowFrames, j < count
// (kernels/pixel_rows.h).
inline constexpr std::size_t kPixelRowFrames = 8;
using PixelRowsKernel = void(const uint16_t* const* tile, std::size_t pixel, std::size_t count, uint16_t* rows,
                             std::size_t stride);

// The segments of blocking_lags (kernels/blocking_error.h): the record cut
// into `blocks` segments, segment b holding the samples t of edges[b] ..
// edges[b + 1] - 1 (edges[0] = 0, increasing; a lag's terms past its last
// are in no segment). The first `lags` lags of the call get their segments:
// lag first + j's d of segment b goes to out[b x stride + j].
struct BlockingSegments {
    int64_t blocks = 0;
    const int64_t* edges = nullptr;
    int64_t lags = 0;
    double* out = nullptr;
    int64_t stride = 0;
};

// The most lags a variant of blocking_lags puts side by side: its working
// array holds (n_lev + min(n_lev / 8, kBlockingTableRows) + blocks + 2) x
// kBlockingLanes doubles (blocks 0 without segments).
inline constexpr int64_t kBlockingLanes = 16;
inline constexpr int64_t kBlockingTableRows = 512;

// The blocking error of the lags tau = first .. first + count - 1 of one
// level (n_lev elements of X and Y, each lag with at least two terms: first
// + count + 1 <= n_lev): sd[j] = blocking_sem (min_blocks 16) of lag first +
// j's linearisation z(t) = X[t] Y[t + tau] / (mx my) - G (X[t] / mx + Y[t +
// tau] / my) over its n = n_lev - tau terms, t in order, every sum in double
// in sample order from 0.0, the means mx, my and G = (Sxy / n) / (mx my) from
// the sums of the same terms; NaN for a lag with mx or my 0. With
// `segments` (may be null), each of its lags' d: segment b's sum S_b of z
// (the running sum from the first term, as a cumulative sum) less its share
// of the total, (S_b - n_b total / n) / n, n_b its terms; NaN where sd is.
using BlockingLagsKernel = void(const double* X, const double* Y, int64_t n_lev, int64_t first, int64_t count,
                                const BlockingSegments* segments, double* work, double* sd);

// A pixel's trace of samples made the correlator's input: with s[i] =
// v[i] - less modulo 2^16 (v[i] less an offset that every sample reaches),
// wide[i] = s[i] and, unless `low` is null, low[i] = s[i] (the trace file's
// 32-bit words), i < n; unless `sum` is null, *sum = the sum of the s[i] in
// 64-bit two's-complement arithmetic (exact below 2^47 samples); returns the
// largest s[i] (0 for n = 0).
using WidenSamplesKernel = uint16_t(const uint16_t* v, std::size_t n, uint16_t less, int64_t* wide, int32_t* low,
                                    int64_t* sum);

// lag_products of a pixel's traces given as their 16-bit samples: with s(v)
// = v - less modulo 2^16 (as widen_samples makes the trace), out[g] = sum of
// s(a[i]) x s(b[i + first + g]) over i in [begin, min(end, length - first -
// g)), g = 0 .. count - 1, in 64-bit two's-complement arithmetic. Every
// s(a[i]) read is at most most_a and every s(b[i]) at most most_b: a variant
// may choose its lanes by them (below 2^15, two products a signed 32-bit
// lane), the result does not depend on them. Every lag must have at least
// `begin` terms: first + count - 1 < length - begin.
using SampleLagProductsKernel = void(const uint16_t* a, const uint16_t* b, uint16_t less, std::size_t length,
                                     std::size_t begin, std::size_t end, std::size_t first, std::size_t count,
                                     uint16_t most_a, uint16_t most_b, int64_t* out);

// The first binning of a pixel's trace given as its samples: with s[i] =
// v[i] - less modulo 2^16, bins[b] = s[2 b] + s[2 b + 1], b < n / 2, and
// *sum = the sum of every s[i], i < n (an odd last one too), in 64-bit
// two's-complement arithmetic (exact below 2^47 samples); returns the
// largest s[i] (0 for n = 0): widen_samples' sum and largest.
using BinSamplesKernel = uint16_t(const uint16_t* v, std::size_t n, uint16_t less, int64_t* bins, int64_t* sum);

// One leaf of a table: the function and whose code it is (`code` differs
// from the table's variant where that variant reuses the plain loop).
template <class F>
struct Kernel;
template <class R, class... A>
struct Kernel<R(A...)> {
    R (*run)(A...);
    KernelPath code;
    R operator()(A... a) const { return run(a...); }
};

struct KernelTable {
    KernelPath path;  // the variant this table is
    Kernel<LagProductsKernel> lag_products;
    Kernel<LagProductsKernel> lag_products_small;  // lag_products on elements below 2^15
    Kernel<WrappingSumKernel> wrapping_sum;
    Kernel<LargestElementKernel> largest_element;
    Kernel<ErrorSumsKernel> error_sums;
    Kernel<ErrorSumsKernel> error_sums_small;  // error_sums on the inputs of the note above
    Kernel<ErrorSumsGroupKernel> error_sums_group;
    Kernel<DoubleLagSumsKernel> double_lag_sums;
    Kernel<DoubleLagSpreadKernel> double_lag_spread;
    Kernel<BinByTwoKernel> bin_by_two;
    Kernel<SubtractBackgroundKernel> subtract_background;
    Kernel<AccumulateFrameKernel> accumulate_frame;
    Kernel<DivideByFramesKernel> divide_by_frames;
    Kernel<FoldExtremesKernel> fold_extremes;
    Kernel<PixelRowsKernel> pixel_rows;
    Kernel<BlockingLagsKernel> blocking_lags;

    Kernel<WidenSamplesKernel> widen_samples;
    Kernel<SampleLagProductsKernel> sample_lag_products;
    Kernel<BinSamplesKernel> bin_samples;
};

// The table of `path`; the plain table for a variant this build has no code
// for (a build for another processor family). Call it only for a supported
// path unless the aim is to compare tables.
const KernelTable& kernel_table(KernelPath path);

// Whether this processor (and this build) can run `path`. plain always can.
bool kernel_path_supported(KernelPath path);

// The best variant this processor has.
KernelPath best_kernel_path();

// The variant chosen and, when it is not what STACKCORR_KERNELS asked for,
// why (empty otherwise).
struct KernelChoice {
    KernelPath path;
    std::string note;
};

// The rule above for a value of STACKCORR_KERNELS (nullptr: unset) on a
// processor whose best variant is `best` (every variant up to it runs).
KernelChoice choose_kernel_path(const char* requested, KernelPath best);

// The choice for this process: STACKCORR_KERNELS and this processor, read once.
const KernelChoice& kernel_choice();

// The chosen variant and its table.
KernelPath kernel_path();
const KernelTable& active_kernels();

// Which code serves each leaf of `table`, one row a kernel in the table's
// order: {"lag_products", "avx2"}, {"largest_element", "plain (no sse2 gain)"},
// {"lag_products", "avx2 (no avx512 gain)"}.
struct KernelServed {
    const char* kernel;
    std::string variant;
};
std::vector<KernelServed> kernels_served(const KernelTable& table = active_kernels());

}  // namespace xop
