/*
 * Scalar loops that transpose frames into pixel rows and turn a pixel's samples, less an offset,
 * into 64-bit traces or pair sums; the AVX2 sample routines finish their tails of under sixteen
 * samples here, so both must agree bit for bit.
 */
#include "kernels/pixel_rows.h"

#include "kernels/variants.h"

namespace xop::plain {

void pixel_rows(const uint16_t* const* tile, std::size_t pixel, std::size_t count, uint16_t* rows,
                std::size_t stride) {
    for (std::size_t j = 0; j < count; ++j) {
        // Elements of a row from kPixelRowFrames up to `stride` stay untouched; a smaller stride
        // would make rows overlap.
        for (std::size_t t = 0; t < kPixelRowFrames; ++t) rows[j * stride + t] = tile[t][pixel + j];
    }
}

uint16_t widen_samples(const uint16_t* v, std::size_t n, uint16_t less, int64_t* wide, int32_t* low,
                       int64_t* sum) {
    uint16_t most = 0;
    uint64_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // The cast wraps modulo 2^16 as the 16-bit vector lanes do: 3 less 5 gives 65534.
        const auto s = static_cast<uint16_t>(v[i] - less);
        wide[i] = s;
        total += s;
        most = s > most ? s : most;
    }
    if (low != nullptr) {
        for (std::size_t i = 0; i < n; ++i) low[i] = static_cast<uint16_t>(v[i] - less);
    }
    if (sum != nullptr) *sum = static_cast<int64_t>(total);
    return most;
}

uint16_t bin_samples(const uint16_t* v, std::size_t n, uint16_t less, int64_t* bins, int64_t* sum) {
    uint16_t most = 0;
    uint64_t total = 0;
    for (std::size_t b = 0; b < n / 2; ++b) {
        const auto s0 = static_cast<uint16_t>(v[2 * b] - less), s1 = static_cast<uint16_t>(v[2 * b + 1] - less);
        bins[b] = int64_t{s0} + int64_t{s1};
        total += uint64_t{s0} + uint64_t{s1};
        most = s0 > most ? s0 : most;
        most = s1 > most ? s1 : most;
    }
    // An odd last sample gets no bin but still counts in the sum and maximum: 1, 2, 3, 4, 9 less 1
    // give bins 1 and 5, sum 14, largest 8.
    if (n % 2 == 1) {
        const auto s = static_cast<uint16_t>(v[n - 1] - less);
        total += s;
        most = s > most ? s : most;
    }
    *sum = static_cast<int64_t>(total);
    return most;
}

}  // namespace xop::plain
