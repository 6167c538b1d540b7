// Intensity traces of square pixel boxes: per frame, the exact sum of the
// samples of an s x s box whose top-left pixel is given by its linear index.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/system/call_memory.h"
#include "kernels/exact_lag_sums.h"

namespace xop {

// Adds, for every frame f of `frames`, the samples of the s x s box at linear
// index i1 to twave[f] and those of the box at i2 to tpwave[f], then stores
// the low 32 bits of every tpwave[f] in tpwave32[f] (the trace file record).
//
//   twave[f] += sum over dy, dx in 0..s-1 of frames[f][i1 + dy x W + dx]
//
// The loops run dy outermost, then dx, then the frames. Only the linear index
// is used: a box whose columns pass the right edge continues at the start of
// the next row. Samples are unsigned 16-bit and the sums 64-bit integers, so
// the traces are exact. With s <= 0 no sample is added.
//
// The caller clears twave and tpwave before each pair, gives all three spans
// frames.size() entries and has checked that both boxes lie inside the
// frames (i >= 0 and i + (s - 1) x W + s - 1 below the frame size).
void box_traces(std::span<const uint16_t* const> frames, int32_t W, int32_t i1, int32_t i2, int32_t s,
                std::span<int64_t> twave, std::span<int64_t> tpwave, std::span<int32_t> tpwave32);

// The traces of several box pairs in one pass over the frames, a tile of
// frames at a time: pair j (corners1[j], corners2[j]) gets leading[j N + f] and
// delayed[j N + f] for every frame f, N = frames.size(), each the exact sum
// of its s x s box (0 with s <= 0), what box_traces adds to cleared traces.
// Reading every frame once for all the pairs keeps its samples in the cache,
// where box_traces reads one frame after the other for each pixel. The
// caller has checked every box as for box_traces; leading and delayed hold
// corners1.size() x N entries, corners2 at least as many corners.
void box_trace_rows(std::span<const uint16_t* const> frames, int32_t W, std::span<const int32_t> corners1,
                    std::span<const int32_t> corners2, int32_t s, std::span<int64_t> leading,
                    std::span<int64_t> delayed);

// The 16-bit traces of single pixels, a tile of frames at a time as
// box_trace_rows builds box sums: leading[j N + f] = frames[f][corners1[j]]
// and, unless `delayed` is null, delayed[j N + f] = frames[f][corners2[j]],
// N = frames.size(). Each array holds corners1.size() x N samples.
void pixel_trace_rows(std::span<const uint16_t* const> frames, std::span<const int32_t> corners1,
                      std::span<const int32_t> corners2, uint16_t* leading, uint16_t* delayed);

// The traces of a list of box pairs, built a batch of pairs at a time with
// box_trace_rows (one pass over the frames for the batch) and handed out
// pair by pair. Single pixels (s = 1) are kept as their 16-bit samples until
// a pair's traces are asked for, a quarter of the memory traffic of 64-bit
// rows.
class BoxTraceBatches {
public:
    BoxTraceBatches(std::span<const int32_t> corners1, std::span<const int32_t> corners2)
        : corners1_(corners1), corners2_(corners2) {}

    // Builds the traces of pairs k0 .. k0 + count - 1, `count` chosen here
    // (at least 1, at most what is left), boxes of side s. 0, or kNoMemory
    // with its reason when the batch's rows cannot be allocated.
    int32_t build(std::size_t k0, std::span<const uint16_t* const> frames, int32_t W, int32_t s, std::size_t& count);

    // What traces() hands out beside the traces.
    struct Made {
        // lag_sum_bound(twave, tpwave), where it comes with the traces (single
        // pixels, empty boxes); otherwise the correlator finds it.
        std::optional<LagSumBound> bound;
        // A pixel with itself: tpwave was left as it was, the delayed trace
        // being twave.
        bool delayed_is_leading = false;
    };

    // The traces of pair k0 + j of the last batch, N values each, and, unless
    // `record` is empty, the trace file's record of the pair (the low 32 bits
    // of the delayed trace, N values).
    Made traces(std::size_t j, std::span<int64_t> twave, std::span<int64_t> tpwave,
                std::span<int32_t> record = {}) const;

private:
    std::span<const int32_t> corners1_, corners2_;
    std::size_t frames_ = 0;
    int32_t side_ = 0;
    Array<uint16_t> pixels_;   // s = 1: leading rows, then delayed rows
    Array<int64_t> leading_;   // s > 1
    Array<int64_t> delayed_;
    std::size_t batch_ = 0;    // pairs the rows hold
    bool same_ = false;        // s = 1, every pair a pixel with itself: the delayed rows are the leading ones
};

}  // namespace xop
