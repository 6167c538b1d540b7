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
    // Tiles of frames: within a tile each pair's rows are written one after
    // the other, and the lines of the tile's frames that a pair reads are
    // still in the cache for the next pair, whose box lies near it. Frames
    // whose size is a multiple of 4 KiB (64 x 64 samples, say) put those
    // lines in one set of the first-level cache: eight frames, its ways,
    // make a tile.
    constexpr std::size_t kTile = 8;
    const std::size_t n = frames.size();
    const std::size_t pairs = corners1.size();
    for (std::size_t f0 = 0; f0 < n; f0 += kTile) {
        const std::size_t f1 = f0 + kTile < n ? f0 + kTile : n;
        for (std::size_t j = 0; j < pairs; ++j) {
            int64_t* lead = leading.data() + j * n;
            int64_t* del = delayed.data() + j * n;
            if (s == 1) {
                const auto c1 = static_cast<std::size_t>(corners1[j]);
                const auto c2 = static_cast<std::size_t>(corners2[j]);
                for (std::size_t f = f0; f < f1; ++f) {
                    lead[f] = frames[f][c1];
                    del[f] = frames[f][c2];
                }
                continue;
            }
            for (std::size_t f = f0; f < f1; ++f) {
                lead[f] = box_sum(frames[f], W, corners1[j], s);
                del[f] = box_sum(frames[f], W, corners2[j], s);
            }
        }
    }
}

}  // namespace xop
