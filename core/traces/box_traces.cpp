#include "core/traces/box_traces.h"

#include <algorithm>
#include <cstddef>

#include "core/report/refusal.h"
#include "core/report/result_codes.h"
#include "core/traces/region_traces.h"
#include "kernels/pixel_rows.h"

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

void pixel_trace_rows(std::span<const uint16_t* const> frames, std::span<const int32_t> corners1,
                      std::span<const int32_t> corners2, uint16_t* leading, uint16_t* delayed) {
    const std::size_t n = frames.size(), count = corners1.size();
    // Tiles of frames, as in box_trace_rows; the tile's frame pointers are
    // held while every pixel of the rows reads them, and runs of consecutive
    // pixels go through the pixel_rows kernel.
    constexpr std::size_t kTile = kPixelRowFrames;
    const KernelTable& kernels = active_kernels();
    std::size_t f0 = 0;
    // When the leading pixels are one run, the samples of the next tile are
    // asked for ahead (frames lie a whole image apart, a stride the
    // processor does not guess).
    const bool one_run = count > 0 && corners1[count - 1] - corners1[0] == static_cast<int32_t>(count - 1);
    for (; f0 + kTile <= n; f0 += kTile) {
        const uint16_t* tile[kTile];
        for (std::size_t t = 0; t < kTile; ++t) tile[t] = frames[f0 + t];
        if (one_run && f0 + 2 * kTile <= n) {
            for (std::size_t t = 0; t < kTile; ++t) {
                const uint16_t* next = frames[f0 + kTile + t] + corners1[0];
                for (std::size_t k = 0; k < count; k += 32) __builtin_prefetch(next + k);
                __builtin_prefetch(next + count - 1);
            }
        }
        for (int side = 0; side < (delayed == nullptr ? 1 : 2); ++side) {
            const std::span<const int32_t> corners = side == 0 ? corners1 : corners2;
            uint16_t* rows = (side == 0 ? leading : delayed) + f0;
            for (std::size_t j = 0; j < count;) {
                std::size_t run = 1;
                while (j + run < count && corners[j + run] == corners[j] + static_cast<int32_t>(run)) ++run;
                pixel_rows(tile, static_cast<std::size_t>(corners[j]), run, rows + j * n, n, kernels);
                j += run;
            }
        }
    }
    for (std::size_t j = 0; j < count; ++j) {
        const auto p1 = static_cast<std::size_t>(corners1[j]);
        for (std::size_t f = f0; f < n; ++f) leading[j * n + f] = frames[f][p1];
        if (delayed == nullptr) continue;
        const auto p2 = static_cast<std::size_t>(corners2[j]);
        for (std::size_t f = f0; f < n; ++f) delayed[j * n + f] = frames[f][p2];
    }
}

namespace {

// Pairs a batch holds: as many as keep its rows within about 8 MB, at most 64.
std::size_t batch_of(std::size_t left, std::size_t frames, std::size_t bytes_a_value) {
    constexpr std::size_t kBudget = std::size_t{8} << 20;
    const std::size_t row_pair = 2 * frames * bytes_a_value;
    std::size_t fit = row_pair == 0 ? 64 : kBudget / row_pair;
    if (fit > 64) fit = 64;
    if (fit < 1) fit = 1;
    return fit < left ? fit : left;
}

}  // namespace

int32_t BoxTraceBatches::build(std::size_t k0, std::span<const uint16_t* const> frames, int32_t W, int32_t s,
                               std::size_t& count) {
    const std::size_t n = frames.size();
    const std::size_t left = corners1_.size() - k0;
    frames_ = n;
    side_ = s;
    if (s <= 0) {  // no sample: the traces are zeros
        count = left;
        return kOk;
    }
    count = batch_of(left, n, s == 1 ? sizeof(uint16_t) : sizeof(int64_t));
    if (batch_ < count) {
        const bool ok = s == 1 ? pixels_.allocate(2 * count * n, false)
                               : leading_.allocate(count * n, false) && delayed_.allocate(count * n, false);
        if (!ok) return refuse(kNoMemory, "no memory for the traces of %zu pairs of %zu frames", count, n);
        batch_ = count;
    }
    const auto c1 = corners1_.subspan(k0, count), c2 = corners2_.subspan(k0, count);
    if (s == 1) {
        same_ = std::equal(c1.begin(), c1.end(), c2.begin());
        // A pixel with itself: the delayed rows are the leading ones, made
        // once (traces() reads them there).
        pixel_trace_rows(frames, c1, c2, pixels_.data(), same_ ? nullptr : pixels_.data() + batch_ * n);
        return kOk;
    }
    box_trace_rows(frames, W, c1, c2, s, leading_.span().first(count * n), delayed_.span().first(count * n));
    return kOk;
}

BoxTraceBatches::Made BoxTraceBatches::traces(std::size_t j, std::span<int64_t> twave, std::span<int64_t> tpwave,
                                               std::span<int32_t> record) const {
    const std::size_t n = frames_;
    if (side_ <= 0) {
        std::fill(twave.begin(), twave.end(), 0);
        std::fill(tpwave.begin(), tpwave.end(), 0);
        std::fill(record.begin(), record.end(), 0);
        return {LagSumBound{0, 0, true}, false};
    }
    if (side_ == 1) {
        // The samples widened once, their largest found on the way, the
        // record taken from the same samples.
        int32_t* low = record.empty() ? nullptr : record.data();
        const uint16_t* lead = pixels_.data() + j * n;
        if (same_) {
            const uint64_t most = widen_samples(lead, n, 0, twave.data(), low);
            return {LagSumBound{most, most, true}, true};
        }
        const uint16_t* del = pixels_.data() + (batch_ + j) * n;
        const uint64_t most_a = widen_samples(lead, n, 0, twave.data(), nullptr);
        const uint64_t most_b = widen_samples(del, n, 0, tpwave.data(), low);
        return {LagSumBound{most_a, most_b, true}, false};
    }
    std::copy_n(leading_.data() + j * n, n, twave.data());
    std::copy_n(delayed_.data() + j * n, n, tpwave.data());
    if (!record.empty()) low_words(tpwave, record);
    return {};
}

}  // namespace xop
