// Intensity traces of pixel regions of any shape: per frame, the exact sum of
// the samples of every listed pixel (a pixel listed twice counts twice).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace xop {

// trace[f] += sum over the pixels of frames[f][pixel]. Samples are unsigned
// 16-bit and the sums 64-bit integers, so the result is exact and
// independent of the order; it is formed frame by frame. The caller has
// checked that every pixel lies inside a frame and that trace holds
// frames.size() entries.
void add_region_trace(std::span<const uint16_t* const> frames, std::span<const int32_t> pixels,
                      std::span<int64_t> trace);

// trace[f] = the same sums, the trace set rather than added to.
void region_trace(std::span<const uint16_t* const> frames, std::span<const int32_t> pixels, std::span<int64_t> trace);

// The one pair of a region call, as the road of a correlating call asks for
// it (core/call/pair_call.h): the batch step notes the window's frames, the
// traces step sets region A's trace and region B's.
struct RegionPair {
    std::span<const int32_t> a, b;
    std::span<const uint16_t* const> frames;

    int32_t batch(std::span<const uint16_t* const> window, std::size_t& count) {
        frames = window;
        count = 1;
        return 0;
    }
    void traces(std::span<int64_t> twave, std::span<int64_t> tpwave) const {
        region_trace(frames, a, twave);
        region_trace(frames, b, tpwave);
    }
};

// low[f] = the low 32 bits of trace[f], as written to trace files.
void low_words(std::span<const int64_t> trace, std::span<int32_t> low);

}  // namespace xop
