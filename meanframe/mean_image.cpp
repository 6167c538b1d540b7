/*
 * Adds frames into float sums the caller has zeroed, which one final division turns into means.
 */
#include "meanframe/mean_image.h"

namespace xop {

void accumulate_frame(std::span<float> acc, std::span<const uint16_t> frame) {
    for (std::size_t i = 0; i < acc.size(); ++i) acc[i] = acc[i] + static_cast<float>(frame[i]);
}

void divide_by_frames(std::span<float> acc, int32_t frames) {
    const auto n = static_cast<float>(frames);
    for (float& a : acc) a = a / n;
}

// lo and hi carry over between frames, so the caller seeds both with a real sample.
void fold_extremes(std::span<const uint16_t> frame, uint16_t& lo, uint16_t& hi) {
    for (uint16_t s : frame) {
        if (s < lo) lo = s;
        if (s > hi) hi = s;
    }
}

}  // namespace xop
