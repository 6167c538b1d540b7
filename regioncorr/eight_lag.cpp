#include "regioncorr/eight_lag.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include <cmath>

namespace regioncorr {

namespace {

constexpr float kNoProducts = std::numeric_limits<float>::quiet_NaN();

// TEMPORARY stand-in for core/wide_int.h: a signed 128-bit integer.
struct Wide {
    uint64_t hi = 0, lo = 0;
    void add(Wide o) {
        lo += o.lo;
        hi += o.hi + (lo < o.lo ? 1u : 0u);
    }
    bool negative() const { return (hi >> 63) != 0; }
    Wide negated() const {
        Wide r{~hi, ~lo};
        r.lo += 1;
        if (r.lo == 0) r.hi += 1;
        return r;
    }
    template <class F>
    F convert() const {
        const Wide mag = negative() ? negated() : *this;
        F v;
        if (mag.hi == 0) {
            v = static_cast<F>(mag.lo);
        } else {
            int shift = 64;
            uint64_t top_word = mag.hi;
            while ((top_word >> 63) == 0) { top_word <<= 1; --shift; }
            const uint64_t top = shift == 64 ? mag.hi : (mag.hi << (64 - shift)) | (mag.lo >> shift);
            const uint64_t rest = shift == 64 ? mag.lo : mag.lo << (64 - shift);
            v = std::ldexp(static_cast<F>(top | (rest != 0 ? 1u : 0u)), shift);
        }
        return negative() ? -v : v;
    }
    double to_double() const { return convert<double>(); }
    float to_float() const { return convert<float>(); }
};

Wide exact_product(int64_t x, int64_t y) {
    const bool neg = (x < 0) != (y < 0);
    const uint64_t ux = x < 0 ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
    const uint64_t uy = y < 0 ? 0 - static_cast<uint64_t>(y) : static_cast<uint64_t>(y);
    const uint64_t x0 = ux & 0xFFFFFFFFu, x1 = ux >> 32, y0 = uy & 0xFFFFFFFFu, y1 = uy >> 32;
    const uint64_t p00 = x0 * y0, p01 = x0 * y1, p10 = x1 * y0, p11 = x1 * y1;
    const uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    Wide r{p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32), (mid << 32) | (p00 & 0xFFFFFFFFu)};
    return neg ? r.negated() : r;
}

struct WideSum {
    Wide w;
    void add_product(int64_t x, int64_t y) { w.add(exact_product(x, y)); }
    double to_double() const { return w.to_double(); }
    float to_float() const { return w.to_float(); }
};

// The three exact sums of one lag d over n terms: a[i], b[i + d], i < n.
struct LagSums {
    WideSum s_ab;
    int64_t s_a = 0;
    int64_t s_b = 0;
};

LagSums lag_sums(const int64_t* a, const int64_t* b, std::size_t n, std::size_t d) {
    LagSums s;
    for (std::size_t i = 0; i < n; ++i) {
        s.s_ab.add_product(a[i], b[i + d]);
        s.s_a += a[i];
        s.s_b += b[i + d];
    }
    return s;
}

// Level l of the scale: bins h values of a level's input into out.
void bin_by_two(const int64_t* in, std::size_t h, int64_t* out) {
    for (std::size_t i = 0; i < h; ++i) out[i] = in[2 * i] + in[2 * i + 1];
}

}  // namespace

void eight_lag_correlate(std::span<const int64_t> a, std::span<const int64_t> b, int32_t m, int32_t levels,
                         std::span<int64_t> twave3, std::span<int64_t> tpwave3, std::span<int64_t> twave2,
                         std::span<int64_t> tpwave2, std::span<float> g) {
    const std::size_t frames = a.size();
    std::size_t out = 0;

    // Level 0: G = float(S_ab) / double(S_a x S_b) x (N - K).
    for (int32_t k = 0; k < m; ++k, ++out) {
        const auto lag = static_cast<std::size_t>(k);
        if (lag >= frames) {
            g[out] = kNoProducts;
            continue;
        }
        const std::size_t n = frames - lag;
        const LagSums s = lag_sums(a.data(), b.data(), n, lag);
        const double rounded_ab = static_cast<double>(s.s_ab.to_float());
        const double product = exact_product(s.s_a, s.s_b).to_double();
        g[out] = static_cast<float>(rounded_ab / product * static_cast<double>(n));
    }

    // Levels 1 .. L - 1: bin the level's input by two, then eight lags from
    // floor(m / 2) bins; G = double(S_ab) / (double(S_a) x double(S_b)) x n.
    std::size_t in_count = frames;  // h(l - 1)
    const auto first_lag = static_cast<std::size_t>(m / 2);
    for (int32_t level = 1; level < levels; ++level) {
        const int64_t* in_a = level == 1 ? a.data() : twave2.data();
        const int64_t* in_b = level == 1 ? b.data() : tpwave2.data();
        std::copy_n(in_a, in_count, twave3.data());
        std::copy_n(in_b, in_count, tpwave3.data());
        const std::size_t h = in_count / 2;
        bin_by_two(twave3.data(), h, twave2.data());
        bin_by_two(tpwave3.data(), h, tpwave2.data());
        for (std::size_t k = 0; k < 8; ++k, ++out) {
            const std::size_t lag = first_lag + k;
            if (lag >= h) {
                g[out] = kNoProducts;
                continue;
            }
            const std::size_t n = h - lag;
            const LagSums s = lag_sums(twave2.data(), tpwave2.data(), n, lag);
            const double s_ab = s.s_ab.to_double();
            const double s_a = static_cast<double>(s.s_a);
            const double s_b = static_cast<double>(s.s_b);
            g[out] = static_cast<float>(s_ab / (s_a * s_b) * static_cast<double>(n));
        }
        in_count = h;
    }
}

}  // namespace regioncorr
