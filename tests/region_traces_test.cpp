/*
 * Checks the per-frame pixel sums on frames small enough to add up by hand: sums added to a zeroed
 * trace, sums that replace old contents, and 64-bit sums cut down to 32-bit words.
 */
#include "core/traces/region_traces.h"

#include <gtest/gtest.h>

#include <vector>

using namespace xop;

TEST(RegionTraces, SumsEveryListedPixelPerFrame) {
    // Two frames of 2 x 2.
    const std::vector<uint16_t> f0 = {1, 2, 3, 65535}, f1 = {10, 20, 30, 40};
    const std::vector<const uint16_t*> frames = {f0.data(), f1.data()};
    std::vector<int64_t> trace(2, 0);
    const std::vector<int32_t> pixels = {3, 0, 3};  // pixel 3 twice
    add_region_trace(frames, pixels, trace);
    // Frame 0 gives 65535 + 1 + 65535, so a pixel counts as often as it is listed; frame 1 gives
    // 40 + 10 + 40.
    EXPECT_EQ(trace, (std::vector<int64_t>{65535 * 2 + 1, 90}));

    std::vector<int64_t> empty_trace(2, 0);
    add_region_trace(frames, {}, empty_trace);
    EXPECT_EQ(empty_trace, (std::vector<int64_t>{0, 0}));

    // region_trace sets what add_region_trace adds.
    std::vector<int64_t> set = {-7, 99};
    region_trace(frames, pixels, set);
    EXPECT_EQ(set, (std::vector<int64_t>{65535 * 2 + 1, 90}));
}

TEST(RegionTraces, TraceFilesHoldTheLow32Bits) {
    // 2^32 + 5 loses its high word and leaves 5; 2^31 sets just bit 31, which reads as INT32_MIN.
    const std::vector<int64_t> trace = {(int64_t{1} << 32) + 5, (int64_t{1} << 31), 7};
    std::vector<int32_t> low(3);
    low_words(trace, low);
    EXPECT_EQ(low, (std::vector<int32_t>{5, INT32_MIN, 7}));
}
