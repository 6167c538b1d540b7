#include "core/traces/double_traces.h"

#include <cmath>

namespace xop {

namespace {

template <class T>
DoubleBounds bounds_of(std::span<const void* const> frames, std::size_t samples) {
    DoubleBounds b;
    if (frames.empty() || samples == 0) return b;
    double lo = static_cast<double>(static_cast<const T*>(frames[0])[0]), hi = lo;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const T* p = static_cast<const T*>(frames[f]);
        // v - v is 0 for every finite v and NaN for NaN and the infinities:
        // one sum tells whether the frame is finite, and a second look finds
        // where it is not.
        double flag = 0.0;
        for (std::size_t i = 0; i < samples; ++i) {
            const double v = static_cast<double>(p[i]);
            flag += v - v;
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
        if (flag != 0.0) {  // NaN compares unequal to 0
            for (std::size_t i = 0; i < samples; ++i) {
                const double v = static_cast<double>(p[i]);
                if (!std::isfinite(v)) return {lo, hi, false, f, i, v};
            }
        }
    }
    b.lowest = lo;
    b.highest = hi;
    return b;
}

template <class T>
void rows_of(std::span<const void* const> frames, int32_t W, std::span<const int32_t> corners1,
             std::span<const int32_t> corners2, int32_t s, double background, std::span<double> leading,
             std::span<double> delayed) {
    const std::size_t N = frames.size(), pairs = corners1.size();
    const auto at = [W](int32_t corner, int32_t dy, int32_t dx) {
        return static_cast<std::size_t>(corner) + static_cast<std::size_t>(dy) * static_cast<std::size_t>(W) +
               static_cast<std::size_t>(dx);
    };
    for (std::size_t f = 0; f < N; ++f) {
        const T* p = static_cast<const T*>(frames[f]);
        const auto box_sum = [&](int32_t corner) {
            double sum = 0.0;
            for (int32_t dy = 0; dy < s; ++dy) {
                for (int32_t dx = 0; dx < s; ++dx) sum += static_cast<double>(p[at(corner, dy, dx)]) - background;
            }
            return sum;
        };
        for (std::size_t j = 0; j < pairs; ++j) {
            const double a = box_sum(corners1[j]);
            leading[j * N + f] = a;
            delayed[j * N + f] = corners2[j] == corners1[j] ? a : box_sum(corners2[j]);
        }
    }
}

}  // namespace

DoubleBounds sample_bounds(const SampleFrames& frames, std::size_t samples) {
    switch (frames.type) {
        case SampleType::float32: return bounds_of<float>(frames.frames, samples);
        case SampleType::float64: return bounds_of<double>(frames.frames, samples);
        case SampleType::uint32: break;
    }
    return bounds_of<uint32_t>(frames.frames, samples);
}

void double_trace_rows(const SampleFrames& frames, int32_t W, std::span<const int32_t> corners1,
                       std::span<const int32_t> corners2, int32_t s, double background, std::span<double> leading,
                       std::span<double> delayed) {
    switch (frames.type) {
        case SampleType::float32:
            rows_of<float>(frames.frames, W, corners1, corners2, s, background, leading, delayed);
            return;
        case SampleType::float64:
            rows_of<double>(frames.frames, W, corners1, corners2, s, background, leading, delayed);
            return;
        case SampleType::uint32: break;
    }
    rows_of<uint32_t>(frames.frames, W, corners1, corners2, s, background, leading, delayed);
}

}  // namespace xop
