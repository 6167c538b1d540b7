#include "kernels/exact_lag_sums.h"

#include <limits>

#include "kernels/variants.h"

namespace xop {

namespace plain {

void lag_products(const int64_t* a, const int64_t* b, std::size_t length, std::size_t begin, std::size_t end,
                  std::size_t first, std::size_t count, bool narrow, int64_t* out) {
    (void)narrow;
    for (std::size_t j = 0; j < count; ++j) {
        const std::size_t d = first + j;
        const std::size_t to = d >= length ? 0 : (end < length - d ? end : length - d);
        uint64_t s = 0;
        for (std::size_t i = begin; i < to; ++i) s += static_cast<uint64_t>(a[i]) * static_cast<uint64_t>(b[i + d]);
        out[j] = static_cast<int64_t>(s);
    }
}

void sample_lag_products(const uint16_t* a, const uint16_t* b, uint16_t less, std::size_t length, std::size_t begin,
                         std::size_t end, std::size_t first, std::size_t count, uint16_t most_a, uint16_t most_b,
                         int64_t* out) {
    (void)most_a;
    (void)most_b;
    for (std::size_t j = 0; j < count; ++j) {
        const std::size_t d = first + j;
        const std::size_t to = d >= length ? 0 : (end < length - d ? end : length - d);
        uint64_t s = 0;
        for (std::size_t i = begin; i < to; ++i) {
            s += uint64_t{static_cast<uint16_t>(a[i] - less)} * uint64_t{static_cast<uint16_t>(b[i + d] - less)};
        }
        out[j] = static_cast<int64_t>(s);
    }
}

int64_t wrapping_sum(const int64_t* v, std::size_t from, std::size_t to) {
    uint64_t s = 0;
    for (std::size_t i = from; i < to; ++i) s += static_cast<uint64_t>(v[i]);
    return static_cast<int64_t>(s);
}

int64_t largest_element(const int64_t* v, std::size_t n, bool& negative) {
    int64_t best = 0;
    bool neg = false;
    for (std::size_t i = 0; i < n; ++i) {
        best = v[i] > best ? v[i] : best;
        neg |= v[i] < 0;
    }
    negative = neg;
    return best;
}

}  // namespace plain

namespace {

uint64_t largest_magnitude(std::span<const int64_t> t) {
    uint64_t most = 0;
    for (int64_t v : t) {
        const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        most = mag > most ? mag : most;
    }
    return most;
}

// Whether n terms with |a| <= m1 and |b| <= m2 keep every product and every
// partial sum of S_ab, S_a and S_b inside int64.
bool fits_int64_sums(uint64_t m1, uint64_t m2, std::size_t n) {
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (n == 0) return true;
    const uint64_t terms = n;
    if (m1 > kMax / terms || m2 > kMax / terms) return false;
    if (m1 != 0 && m2 > kMax / m1) return false;
    return m1 * m2 <= kMax / terms;
}

// The most terms whose sums stay inside int64 for the bound (0: not even one
// product), at most n.
std::size_t int64_piece(const LagSumBound& bound, std::size_t n) {
    if (fits_int64_sums(bound.max_a, bound.max_b, n)) return n;
    if (!fits_int64_sums(bound.max_a, bound.max_b, 1)) return 0;
    std::size_t lo = 1, hi = n;  // fits at lo, not at hi
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        (fits_int64_sums(bound.max_a, bound.max_b, mid) ? lo : hi) = mid;
    }
    return lo;
}

// The exact sum of v[from .. to) in pieces of `piece` terms, each exact in
// int64.
Int128 piecewise_sum(const KernelTable& kernels, const int64_t* v, std::size_t from, std::size_t to,
                     std::size_t piece) {
    Int128 total;
    while (from < to) {
        const std::size_t stop = to - from > piece ? from + piece : to;
        const int64_t s = kernels.wrapping_sum(v, from, stop);
        (void)add_exact(total, to_int128(s));  // |total| <= n x 2^63: fits
        from = stop;
    }
    return total;
}

}  // namespace

LagSumBound lag_sum_bound(std::span<const int64_t> a, std::span<const int64_t> b, const KernelTable& kernels) {
    // Traces are counts: for elements >= 0 the largest is the largest magnitude.
    // A trace with itself (an autocorrelation) is looked at once.
    const bool same = a.data() == b.data() && a.size() == b.size();
    bool neg_a = false, neg_b = false;
    const int64_t most_a = kernels.largest_element(a.data(), a.size(), neg_a);
    const int64_t most_b = same ? most_a : kernels.largest_element(b.data(), b.size(), neg_b);
    if (same) neg_b = neg_a;
    if (!neg_a && !neg_b) return {static_cast<uint64_t>(most_a), static_cast<uint64_t>(most_b), true};
    const uint64_t magnitude_a = largest_magnitude(a);
    return {magnitude_a, same ? magnitude_a : largest_magnitude(b), false};
}

ExactLagSums exact_lag_sums(const int64_t* a, const int64_t* b, std::size_t n, std::size_t d,
                            const LagSumBound& bound, LagSums path) {
    ExactLagSums s;
    if (path == LagSums::automatic && fits_int64_sums(bound.max_a, bound.max_b, n)) {
        int64_t ab = 0, sa = 0, sb = 0;
        for (std::size_t i = 0; i < n; ++i) {
            ab += a[i] * b[i + d];
            sa += a[i];
            sb += b[i + d];
        }
        s.s_ab = to_int128(ab);
        s.s_a = to_int128(sa);
        s.s_b = to_int128(sb);
        return s;
    }
    for (std::size_t i = 0; i < n; ++i) {
        s.exact &= add_exact(s.s_ab, mul_wide(a[i], b[i + d]));
        s.exact &= add_exact(s.s_a, to_int128(a[i]));
        s.exact &= add_exact(s.s_b, to_int128(b[i + d]));
    }
    return s;
}

float exact_lag_value(const int64_t* a, const int64_t* b, std::size_t length, std::size_t d,
                      const LagSumBound& bound, LagValue rounding, LagSums path) {
    if (d >= length) return kNoProducts;
    const std::size_t n = length - d;
    return lag_value(exact_lag_sums(a, b, n, d, bound, path), n, rounding);
}

float lag_value(const ExactLagSums& s, std::size_t n, LagValue rounding) {
    if (!s.exact) return kNoProducts;
    const auto dn = static_cast<double>(n);
    if (rounding == LagValue::rounded_numerator) {
        const float s_ab = to_float(s.s_ab);
        return static_cast<float>(static_cast<double>(s_ab) / product_to_double(s.s_a, s.s_b) * dn);
    }
    return static_cast<float>(to_double(s.s_ab) / (to_double(s.s_a) * to_double(s.s_b)) * dn);
}

namespace {

// The 64-bit traces of exact_lag_values, read through the table's leaves.
struct WideTraces {
    const int64_t* a;
    const int64_t* b;
    const KernelTable& kernels;
    bool narrow, small;

    bool one() const { return a == b; }
    int64_t a_at(std::size_t i) const { return a[i]; }
    int64_t b_at(std::size_t i) const { return b[i]; }
    Int128 sum_a(std::size_t from, std::size_t to, std::size_t piece) const {
        return piecewise_sum(kernels, a, from, to, piece);
    }
    Int128 sum_b(std::size_t from, std::size_t to, std::size_t piece) const {
        return piecewise_sum(kernels, b, from, to, piece);
    }
    void products(std::size_t length, std::size_t from, std::size_t to, std::size_t low, std::size_t take,
                  int64_t* part) const {
        // Elements below 2^15: the leaf that takes them 16 bits a lane.
        const Kernel<LagProductsKernel>& leaf = small ? kernels.lag_products_small : kernels.lag_products;
        leaf(a, b, length, from, to, low, take, narrow, part);
    }
};

// The traces of 16-bit samples (SampleTrace). Their sums stay in int64 for
// any number of terms below 2^47: a range's is its own sum or, when that
// reads fewer samples, the trace's sum less the samples outside it.
struct SampleTraces {
    SampleTrace a, b;
    std::size_t n;  // samples a trace
    uint16_t less;
    const KernelTable& kernels;
    uint16_t most_a, most_b;

    bool one() const { return a.samples == b.samples; }
    int64_t at(const uint16_t* v, std::size_t i) const { return static_cast<uint16_t>(v[i] - less); }
    int64_t a_at(std::size_t i) const { return at(a.samples, i); }
    int64_t b_at(std::size_t i) const { return at(b.samples, i); }
    uint64_t run(const uint16_t* v, std::size_t from, std::size_t to) const {
        uint64_t s = 0;
        for (std::size_t i = from; i < to; ++i) s += static_cast<uint16_t>(v[i] - less);
        return s;
    }
    Int128 sum(const SampleTrace& t, std::size_t from, std::size_t to) const {
        if (to - from <= n - (to - from)) return to_int128(static_cast<int64_t>(run(t.samples, from, to)));
        const uint64_t outside = run(t.samples, 0, from) + run(t.samples, to, n);
        return to_int128(static_cast<int64_t>(static_cast<uint64_t>(t.sum) - outside));
    }
    Int128 sum_a(std::size_t from, std::size_t to, std::size_t) const { return sum(a, from, to); }
    Int128 sum_b(std::size_t from, std::size_t to, std::size_t) const { return sum(b, from, to); }
    void products(std::size_t length, std::size_t from, std::size_t to, std::size_t low, std::size_t take,
                  int64_t* part) const {
        kernels.sample_lag_products(a.samples, b.samples, less, length, from, to, low, take, most_a, most_b, part);
    }
};

// The lags without products (first + j >= length) of out[0 .. count) set to
// kNoProducts; returns how many lags from `first` have products.
std::size_t lags_with_products(std::size_t length, std::size_t first, std::size_t count, float* out) {
    std::size_t lags = count;
    while (lags > 0 && first + lags - 1 >= length) out[--lags] = kNoProducts;
    return lags;
}

// The values of lags first .. first + lags - 1 (each with products) from
// sums in 64-bit pieces of `piece` terms (piece >= 1).
template <class Traces>
void blocked_lag_values(const Traces& t, std::size_t length, std::size_t first, std::size_t lags, std::size_t piece,
                        LagValue rounding, float* out) {
    // A lag's three sums, from the lag with the fewest terms up: S_a(d - 1) =
    // S_a(d) + a[length - d], S_b(d - 1) = S_b(d) + b[d - 1]; S_ab in pieces
    // of `piece` terms across the lags of a block.
    constexpr std::size_t kLags = 64;
    const std::size_t last = first + lags - 1;
    Int128 s_a, s_b;
    if (t.one() && last < length - last) {
        // One trace with itself: S_a and S_b of the highest lag share the
        // terms last .. length - last - 1, summed once (exact integers: any
        // grouping gives the same sums).
        const Int128 shared = t.sum_a(last, length - last, piece);
        s_a = t.sum_a(0, last, piece);
        s_b = t.sum_a(length - last, length, piece);
        (void)add_exact(s_a, shared);
        (void)add_exact(s_b, shared);
    } else {
        s_a = t.sum_a(0, length - last, piece);
        s_b = t.sum_b(last, length, piece);
    }
    for (std::size_t done = 0; done < lags;) {
        // The block of lags below the ones already done, highest first.
        const std::size_t take = lags - done < kLags ? lags - done : kLags;
        const std::size_t top = last - done;  // highest lag of the block
        const std::size_t low = top + 1 - take;
        ExactLagSums sums[kLags];
        int64_t part[kLags];
        for (std::size_t from = 0; from < length - low; from += piece) {
            const std::size_t to = length - low - from > piece ? from + piece : length - low;
            t.products(length, from, to, low, take, part);
            for (std::size_t j = 0; j < take; ++j) (void)add_exact(sums[j].s_ab, to_int128(part[j]));
        }
        for (std::size_t j = take; j-- > 0;) {
            const std::size_t d = low + j;
            if (d != last) {
                (void)add_exact(s_a, to_int128(t.a_at(length - d - 1)));
                (void)add_exact(s_b, to_int128(t.b_at(d)));
            }
            sums[j].s_a = s_a;
            sums[j].s_b = s_b;
            out[d - first] = lag_value(sums[j], length - d, rounding);
        }
        done += take;
    }
}

}  // namespace

void exact_lag_values(const int64_t* a, const int64_t* b, std::size_t length, std::size_t first, std::size_t count,
                      const LagSumBound& bound, LagValue rounding, float* out, LagSums path,
                      const KernelTable& kernels) {
    const std::size_t lags = lags_with_products(length, first, count, out);
    if (lags == 0) return;
    const std::size_t piece = int64_piece(bound, length - first);
    if (path == LagSums::wide || piece == 0) {
        for (std::size_t j = 0; j < lags; ++j) out[j] = exact_lag_value(a, b, length, first + j, bound, rounding, path);
        return;
    }
    const bool narrow = bound.nonnegative && bound.max_a <= 0xffffffffu && bound.max_b <= 0xffffffffu;
    const bool small = bound.nonnegative && bound.max_a < 0x8000u && bound.max_b < 0x8000u;
    blocked_lag_values(WideTraces{a, b, kernels, narrow, small}, length, first, lags, piece, rounding, out);
}

void exact_lag_values(const SampleTrace& a, const SampleTrace& b, uint16_t less, std::size_t length,
                      std::size_t first, std::size_t count, const LagSumBound& bound, LagValue rounding, float* out,
                      const KernelTable& kernels) {
    const std::size_t lags = lags_with_products(length, first, count, out);
    if (lags == 0) return;
    // No s passes 2^16 - 1, whatever a looser bound says: one product of two
    // always fits, so the pieces have at least one term.
    const auto most = [](uint64_t m) { return static_cast<uint16_t>(m < 0xffffu ? m : 0xffffu); };
    const LagSumBound held{most(bound.max_a), most(bound.max_b), true};
    const std::size_t piece = int64_piece(held, length - first);
    const SampleTraces traces{a, b, length, less, kernels, static_cast<uint16_t>(held.max_a),
                              static_cast<uint16_t>(held.max_b)};
    blocked_lag_values(traces, length, first, lags, piece, rounding, out);
}

}  // namespace xop
