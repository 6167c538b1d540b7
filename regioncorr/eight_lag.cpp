#include "regioncorr/eight_lag.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "core/wide_int.h"

namespace regioncorr {

namespace {

constexpr float kNoProducts = std::numeric_limits<float>::quiet_NaN();

// The three exact sums of one lag d over n terms: a[i], b[i + d], i < n.
struct LagSums {
    xop::Int128 s_ab;
    int64_t s_a = 0;
    int64_t s_b = 0;
};

// Largest |v| of a trace, as an unsigned number (|INT64_MIN| included).
uint64_t max_magnitude(const int64_t* v, std::size_t n) {
    uint64_t top = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const uint64_t mag = v[i] < 0 ? 0 - static_cast<uint64_t>(v[i]) : static_cast<uint64_t>(v[i]);
        top = std::max(top, mag);
    }
    return top;
}

// S_ab in 64-bit arithmetic when n x max|a| x max|b| cannot leave it, else in
// 128 bits; both sums are exact, so the choice never changes a result.
LagSums lag_sums(const int64_t* a, const int64_t* b, std::size_t n, std::size_t d, uint64_t max_a, uint64_t max_b) {
    LagSums s;
    constexpr auto kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    const bool narrow = max_a == 0 || max_b == 0 || (max_a <= kLimit / max_b && max_a * max_b <= kLimit / n);
    if (narrow) {
        int64_t s_ab = 0;
        for (std::size_t i = 0; i < n; ++i) {
            s_ab += a[i] * b[i + d];
            s.s_a += a[i];
            s.s_b += b[i + d];
        }
        s.s_ab = xop::to_int128(s_ab);
        return s;
    }
    for (std::size_t i = 0; i < n; ++i) {
        // Cannot overflow: |S_ab| <= (sum |a|) x (sum |b|) < 2^126.
        (void)xop::add_exact(s.s_ab, xop::mul_wide(a[i], b[i + d]));
        s.s_a += a[i];
        s.s_b += b[i + d];
    }
    return s;
}

// out[i] = in[2i] + in[2i + 1] for i < h: one level of binning by two.
void bin_by_two(const int64_t* in, std::size_t h, int64_t* out) {
    for (std::size_t i = 0; i < h; ++i) out[i] = in[2 * i] + in[2 * i + 1];
}

}  // namespace

void eight_lag_correlate(std::span<const int64_t> a, std::span<const int64_t> b, int32_t m, int32_t levels,
                         std::span<int64_t> twave3, std::span<int64_t> tpwave3, std::span<int64_t> twave2,
                         std::span<int64_t> tpwave2, std::span<float> g) {
    const std::size_t frames = a.size();
    std::size_t out = 0;

    const uint64_t max_a = max_magnitude(a.data(), frames);
    const uint64_t max_b = max_magnitude(b.data(), frames);

    // Level 0: G = float(S_ab) / double(S_a x S_b) x (N - K).
    for (int32_t k = 0; k < m; ++k, ++out) {
        const auto lag = static_cast<std::size_t>(k);
        if (lag >= frames) {
            g[out] = kNoProducts;
            continue;
        }
        const std::size_t n = frames - lag;
        const LagSums s = lag_sums(a.data(), b.data(), n, lag, max_a, max_b);
        const double rounded_ab = static_cast<double>(xop::to_float(s.s_ab));
        const double product = xop::to_double(xop::mul_wide(s.s_a, s.s_b));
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
        const uint64_t max_a2 = max_magnitude(twave2.data(), h);
        const uint64_t max_b2 = max_magnitude(tpwave2.data(), h);
        for (std::size_t k = 0; k < 8; ++k, ++out) {
            const std::size_t lag = first_lag + k;
            if (lag >= h) {
                g[out] = kNoProducts;
                continue;
            }
            const std::size_t n = h - lag;
            const LagSums s = lag_sums(twave2.data(), tpwave2.data(), n, lag, max_a2, max_b2);
            const double s_ab = xop::to_double(s.s_ab);
            const double s_a = static_cast<double>(s.s_a);
            const double s_b = static_cast<double>(s.s_b);
            g[out] = static_cast<float>(s_ab / (s_a * s_b) * static_cast<double>(n));
        }
        in_count = h;
    }
}

}  // namespace regioncorr
