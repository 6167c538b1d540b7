#include "core/box_traces.h"

#include <cstddef>

#include "core/region_traces.h"

namespace xop {

void box_traces(std::span<const uint16_t* const> frames, int32_t W, int32_t i1, int32_t i2, int32_t s,
                std::span<int64_t> twave, std::span<int64_t> tpwave, std::span<int32_t> tpwave32) {
    const std::size_t n = frames.size();
    for (int32_t dy = 0; dy < s; ++dy) {
        for (int32_t dx = 0; dx < s; ++dx) {
            // Formed in 64 bits: the caller's box check bounds these by the
            // frame size, but the intermediate dy x W must not wrap.
            const int64_t row = static_cast<int64_t>(dy) * W + dx;
            const auto p1 = static_cast<std::size_t>(row + i1);
            const auto p2 = static_cast<std::size_t>(row + i2);
            for (std::size_t f = 0; f < n; ++f) {
                twave[f] += frames[f][p1];
                tpwave[f] += frames[f][p2];
            }
        }
    }
    // Storing the low words once after the sums gives what storing them after
    // every addition gives, and also covers s <= 0.
    low_words(tpwave, tpwave32);
}

}  // namespace xop
