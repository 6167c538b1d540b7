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

namespace {

// The sum of the s x s box at `corner` in one frame.
int64_t box_sum(const uint16_t* frame, int32_t W, int32_t corner, int32_t s) {
    int64_t sum = 0;
    for (int32_t dy = 0; dy < s; ++dy) {
        const uint16_t* row = frame + (static_cast<int64_t>(dy) * W + corner);
        for (int32_t dx = 0; dx < s; ++dx) sum += row[dx];
    }
    return sum;
}

}  // namespace

void box_trace_rows(std::span<const uint16_t* const> frames, int32_t W, std::span<const int32_t> corners1,
                    std::span<const int32_t> corners2, int32_t s, std::span<int64_t> leading,
                    std::span<int64_t> delayed) {
    const std::size_t n = frames.size();
    const std::size_t pairs = corners1.size();
    for (std::size_t f = 0; f < n; ++f) {
        const uint16_t* frame = frames[f];
        if (s == 1) {
            for (std::size_t j = 0; j < pairs; ++j) {
                leading[j * n + f] = frame[static_cast<std::size_t>(corners1[j])];
                delayed[j * n + f] = frame[static_cast<std::size_t>(corners2[j])];
            }
            continue;
        }
        for (std::size_t j = 0; j < pairs; ++j) {
            leading[j * n + f] = box_sum(frame, W, corners1[j], s);
            delayed[j * n + f] = box_sum(frame, W, corners2[j], s);
        }
    }
}

}  // namespace xop
