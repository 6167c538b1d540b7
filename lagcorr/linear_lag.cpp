#include "lagcorr/linear_lag.h"

#include <cstddef>
#include <limits>

#include "core/wide_int.h"

namespace xop {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// |v| as four 32-bit limbs, least significant first.
void magnitude_limbs(Int128 v, uint32_t out[4]) {
    uint64_t lo = v.lo, hi = static_cast<uint64_t>(v.hi);
    if (is_negative(v)) {
        lo = 0 - lo;
        hi = ~hi + (lo == 0 ? 1u : 0u);
    }
    out[0] = static_cast<uint32_t>(lo);
    out[1] = static_cast<uint32_t>(lo >> 32);
    out[2] = static_cast<uint32_t>(hi);
    out[3] = static_cast<uint32_t>(hi >> 32);
}

// S1 x S2 exactly, rounded once to double. Schoolbook product of the
// magnitudes in 32-bit limbs: every step (2^32 - 1)^2 + 2 (2^32 - 1) fits
// in 64 bits.
double exact_product(Int128 a, Int128 b) {
    uint32_t x[4], y[4];
    magnitude_limbs(a, x);
    magnitude_limbs(b, y);
    uint32_t r[8] = {};
    for (int i = 0; i < 4; ++i) {
        uint64_t carry = 0;
        for (int j = 0; j < 4; ++j) {
            const uint64_t t = static_cast<uint64_t>(x[i]) * y[j] + r[i + j] + carry;
            r[i + j] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
        r[i + 4] = static_cast<uint32_t>(carry);
    }
    UInt256 product;
    for (int k = 0; k < 4; ++k) product.limb[k] = (static_cast<uint64_t>(r[2 * k + 1]) << 32) | r[2 * k];
    const double d = to_double(product);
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
