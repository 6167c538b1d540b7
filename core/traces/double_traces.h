// Box traces in double precision of frames whose samples the plug-ins' reader
// does not take (32-bit and 64-bit floats, unsigned 32-bit integers), for the
// Python module's double-precision box map: per frame, the sum over the box
// of every sample less the background, each a double.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace xop {

enum class SampleType : int32_t { float32, float64, uint32 };

// Frames of one sample type, each width x height samples in rows (the sample
// of row r, column c at r x width + c), held by the caller.
struct SampleFrames {
    std::span<const void* const> frames;
    SampleType type = SampleType::float64;
};

// The smallest and largest sample of every frame (as doubles; 0 and 0 for no
// frames) and whether every sample is finite; when one is not, the first in
// frame order (its frame, from 0, and its index in the frame) and its value.
// Up to `threads` threads share the frames (a thread that cannot be started
// leaves its share to the calling thread); any number gives the same result.
struct DoubleBounds {
    double lowest = 0.0, highest = 0.0;
    bool finite = true;
    std::size_t frame = 0, index = 0;
    double value = 0.0;
};
DoubleBounds sample_bounds(const SampleFrames& frames, std::size_t samples, int threads = 1);

// The traces of several box pairs in one pass over the frames, as
// box_trace_rows (core/traces/box_traces.h) builds them from 16-bit samples:
// pair j (corners1[j], corners2[j], the linear indices of the boxes'
// top-left pixels) gets, for every frame f, N = frames.size(),
//
//   leading[j N + f] = sum over dy, dx in 0..s-1 of (double(sample(f, corners1[j] + dy W + dx)) - background)
//
// and delayed[j N + f] likewise for corners2[j], the terms added in that
// order from 0.0 (a box paired with itself is summed once and copied;
// delayed may be leading itself when every pair is a box with itself). The
// caller has checked that every box lies inside the frame; leading and
// delayed hold corners1.size() x N entries, corners2 at least as many
// corners. With s <= 0 the traces are 0.
void double_trace_rows(const SampleFrames& frames, int32_t W, std::span<const int32_t> corners1,
                       std::span<const int32_t> corners2, int32_t s, double background, std::span<double> leading,
                       std::span<double> delayed);

}  // namespace xop
