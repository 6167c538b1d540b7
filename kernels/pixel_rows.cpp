#include "kernels/pixel_rows.h"

#include "kernels/variants.h"

namespace xop::plain {

void pixel_rows(const uint16_t* const* tile, std::size_t pixel, std::size_t count, uint16_t* rows,
                std::size_t stride) {
    for (std::size_t j = 0; j < count; ++j) {
        for (std::size_t t = 0; t < kPixelRowFrames; ++t) rows[j * stride + t] = tile[t][pixel + j];
    }
}

}  // namespace xop::plain
