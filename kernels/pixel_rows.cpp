#include "kernels/pixel_rows.h"

#include "kernels/variants.h"

namespace xop::plain {

void pixel_rows(const uint16_t* const* tile, std::size_t pixel, std::size_t count, uint16_t* rows,
                std::size_t stride) {
    for (std::size_t j = 0; j < count; ++j) {
        for (std::size_t t = 0; t < kPixelRowFrames; ++t) rows[j * stride + t] = tile[t][pixel + j];
    }
}

uint16_t widen_samples(const uint16_t* v, std::size_t n, int64_t* wide, int32_t* low) {
    uint16_t most = 0;
    for (std::size_t i = 0; i < n; ++i) {
        wide[i] = v[i];
        most = v[i] > most ? v[i] : most;
    }
    if (low != nullptr) {
        for (std::size_t i = 0; i < n; ++i) low[i] = v[i];
    }
    return most;
}

}  // namespace xop::plain
