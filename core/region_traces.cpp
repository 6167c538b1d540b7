/*
 * Sums region pixels frame by frame and extracts the low halves of the sums.
 */
#include "core/region_traces.h"

namespace xop {

// Adds to what trace holds, so the caller clears it first; a pixel listed twice counts twice.
void add_region_trace(std::span<const uint16_t* const> frames, std::span<const int32_t> pixels,
                      std::span<int64_t> trace) {
    for (int32_t pixel : pixels) {
        const auto i = static_cast<std::size_t>(pixel);
        for (std::size_t f = 0; f < frames.size(); ++f) trace[f] += frames[f][i];
    }
}

void low_words(std::span<const int64_t> trace, std::span<int32_t> low) {
    for (std::size_t f = 0; f < trace.size(); ++f) {
        // A sum of 2^32 + 5 gives 5.
        low[f] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(trace[f]) & 0xFFFFFFFFu));
    }
}

}  // namespace xop
