#include "core/traces/region_traces.h"

namespace xop {

void add_region_trace(std::span<const uint16_t* const> frames, std::span<const int32_t> pixels,
                      std::span<int64_t> trace) {
    // Frame by frame, so that each frame's samples are read while it is in
    // the cache; the sums are exact, so the order does not show.
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const uint16_t* frame = frames[f];
        int64_t sum = 0;
        for (int32_t pixel : pixels) sum += frame[static_cast<std::size_t>(pixel)];
        trace[f] += sum;
    }
}

void region_trace(std::span<const uint16_t* const> frames, std::span<const int32_t> pixels, std::span<int64_t> trace) {
    for (std::size_t f = 0; f < frames.size(); ++f) trace[f] = 0;
    add_region_trace(frames, pixels, trace);
}

void low_words(std::span<const int64_t> trace, std::span<int32_t> low) {
    for (std::size_t f = 0; f < trace.size(); ++f) {
        low[f] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(trace[f]) & 0xFFFFFFFFu));
    }
}

}  // namespace xop
