#include "kernels/pixel_rows.h"

#include "kernels/variants.h"

namespace xop::plain {

void pixel_rows(const uint16_t* const* tile, std::size_t pixel, std::size_t count, uint16_t* rows,
                std::size_t stride) {
    for (std::size_t j = 0; j < count; ++j) {
        for (std::size_t t = 0; t < kPixelRowFrames; ++t) rows[j * stride + t] = tile[t][pixel + j];
    }
}

uint16_t widen_samples(const uint16_t* v, std::size_t n, uint16_t less, int64_t* wide, int32_t* low,
                       int64_t* sum) {
    uint16_t most = 0;
    uint64_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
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

}  // namespace xop::plain
