#include "kernels/mean_image.h"

#include "kernels/dispatch.h"
#include "kernels/mean_image_simd.h"

namespace xop {

void accumulate_frame(std::span<float> acc, std::span<const uint16_t> frame) {
    accumulate_frame(acc, frame, kernel_path());
}

void accumulate_frame(std::span<float> acc, std::span<const uint16_t> frame, KernelPath path) {
    std::size_t i = 0;
#if STACKCORR_X86
    if (path == KernelPath::avx2) i = simd::accumulate_frame_avx2(acc.data(), frame.data(), acc.size());
    if (path == KernelPath::sse2) i = simd::accumulate_frame_sse2(acc.data(), frame.data(), acc.size());
#else
    (void)path;
#endif
    for (; i < acc.size(); ++i) acc[i] = acc[i] + static_cast<float>(frame[i]);
}

void divide_by_frames(std::span<float> acc, int32_t frames) { divide_by_frames(acc, frames, kernel_path()); }

void divide_by_frames(std::span<float> acc, int32_t frames, KernelPath path) {
    const auto n = static_cast<float>(frames);
    std::size_t i = 0;
#if STACKCORR_X86
    if (path == KernelPath::avx2) i = simd::divide_avx2(acc.data(), acc.size(), n);
    if (path == KernelPath::sse2) i = simd::divide_sse2(acc.data(), acc.size(), n);
#else
    (void)path;
#endif
    for (; i < acc.size(); ++i) acc[i] = acc[i] / n;
}

void fold_extremes(std::span<const uint16_t> frame, uint16_t& lo, uint16_t& hi) {
    fold_extremes(frame, lo, hi, kernel_path());
}

void fold_extremes(std::span<const uint16_t> frame, uint16_t& lo, uint16_t& hi, KernelPath path) {
    std::size_t i = 0;
#if STACKCORR_X86
    if (path == KernelPath::avx2) i = simd::fold_extremes_avx2(frame.data(), frame.size(), lo, hi);
#else
    (void)path;
#endif
    for (; i < frame.size(); ++i) {
        const uint16_t s = frame[i];
        if (s < lo) lo = s;
        if (s > hi) hi = s;
    }
}

}  // namespace xop
