/*
 * The span functions pass pointers and sizes to the leaves of the chosen kernel table; the plain
 * loops are the scalar form, which the vector variants also call for their last elements.
 */
#include "kernels/mean_image.h"

#include "kernels/variants.h"

namespace xop {

// The length comes from acc alone: a shorter frame would be read past its end.
void accumulate_frame(std::span<float> acc, std::span<const uint16_t> frame, const KernelTable& kernels) {
    kernels.accumulate_frame(acc.data(), frame.data(), acc.size());
}

void divide_by_frames(std::span<float> acc, int32_t frames, const KernelTable& kernels) {
    kernels.divide_by_frames(acc.data(), acc.size(), static_cast<float>(frames));
}

void fold_extremes(std::span<const uint16_t> frame, uint16_t& lo, uint16_t& hi, const KernelTable& kernels) {
    kernels.fold_extremes(frame.data(), frame.size(), lo, hi);
}

namespace plain {

void accumulate_frame(float* acc, const uint16_t* frame, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) acc[i] = acc[i] + static_cast<float>(frame[i]);
}

void divide_by_frames(float* acc, std::size_t n, float frames) {
    for (std::size_t i = 0; i < n; ++i) acc[i] = acc[i] / frames;
}

void fold_extremes(const uint16_t* frame, std::size_t n, uint16_t& lo, uint16_t& hi) {
    for (std::size_t i = 0; i < n; ++i) {
        const uint16_t s = frame[i];
        // Two separate tests: from lo = 65535 and hi = 0, a first sample of 7 must set both.
        if (s < lo) lo = s;
        if (s > hi) hi = s;
    }
}

}  // namespace plain

}  // namespace xop
