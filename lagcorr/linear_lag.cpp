#include "lagcorr/linear_lag.h"

#include <cstddef>
#include <limits>

#include "core/wide_int.h"

namespace xop {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// S1 x S2 exactly, rounded once to double.
double exact_product(Int128 a, Int128 b) {
    const double d = to_double(mul_magnitudes(a, b));
    return is_negative(a) != is_negative(b) ? -d : d;
}

// The three sums of one lag over p = 0 .. m-1, exact. False when one of
// them would leave Int128 (not possible for traces of 16-bit sums).
bool wide_sums(const int64_t* t1, const int64_t* t2, std::size_t m, Int128& s12, Int128& s1, Int128& s2) {
    bool exact = true;
    for (std::size_t p = 0; p < m; ++p) {
        exact &= add_exact(s12, mul_wide(t1[p], t2[p]));
        exact &= add_exact(s1, to_int128(t1[p]));
        exact &= add_exact(s2, to_int128(t2[p]));
    }
    return exact;
}

// The same in int64, for traces whose bound (see fits_int64_sums) keeps every
// product and partial sum inside int64: the identical integers, faster.
void narrow_sums(const int64_t* t1, const int64_t* t2, std::size_t m, Int128& s12, Int128& s1, Int128& s2) {
    int64_t a = 0, b = 0, c = 0;
    for (std::size_t p = 0; p < m; ++p) {
        a += t1[p] * t2[p];
        b += t1[p];
        c += t2[p];
    }
    s12 = to_int128(a);
    s1 = to_int128(b);
    s2 = to_int128(c);
}

uint64_t largest_magnitude(std::span<const int64_t> t) {
    uint64_t most = 0;
    for (int64_t v : t) {
        const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        most = mag > most ? mag : most;
    }
    return most;
}

// Whether n terms bounded by |t1| <= m1, |t2| <= m2 keep S12, S1 and S2 (and
// every partial sum) inside int64.
bool fits_int64_sums(uint64_t m1, uint64_t m2, std::size_t n) {
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (n == 0) return true;
    const uint64_t terms = n;
    if (m1 > kMax / terms || m2 > kMax / terms) return false;
    if (m1 != 0 && m2 > kMax / m1) return false;
    return m1 * m2 <= kMax / terms;
}

}  // namespace

void linear_lag_corr(std::span<const int64_t> t1, std::span<const int64_t> t2, std::span<float> record,
                     LagSums sums) {
    const std::size_t n = t1.size() < t2.size() ? t1.size() : t2.size();
    const bool narrow = sums == LagSums::automatic &&
                        fits_int64_sums(largest_magnitude(t1.first(n)), largest_magnitude(t2.first(n)), n);
    for (std::size_t k = 0; k < record.size(); ++k) {
        if (k >= n) {
            record[k] = kNaN;  // no frame pair overlaps at this lag
            continue;
        }
        const std::size_t m = n - k;
        Int128 s12, s1, s2;
        if (narrow) {
            narrow_sums(t1.data(), t2.data() + k, m, s12, s1, s2);
        } else if (!wide_sums(t1.data(), t2.data() + k, m, s12, s1, s2)) {
            record[k] = kNaN;  // a sum past 2^127: reported, not wrapped
            continue;
        }
        // G(K) = (a / D) x M with a = (float)S12 and D = (double)(S1 x S2).
        const float a = to_float(s12);
        const double d = exact_product(s1, s2);
        const double g = (static_cast<double>(a) / d) * static_cast<double>(m);
        record[k] = static_cast<float>(g);
    }
}

}  // namespace xop
