#include "kernels/mean_image.h"

#include <gtest/gtest.h>

#include <vector>

using namespace xop;

TEST(MeanImage, SumsAre32BitFloatsRoundedAfterEveryAddition) {
    // 300 frames of 60000 in pixel 0: the float sum leaves the exact integers
    // at 2^24 and drifts from the exact 18,000,000; pixel 1 stays exact.
    std::vector<float> acc(2, 0.0f);
    const std::vector<uint16_t> frame = {60000, 3};
    float reference = 0;
    for (int f = 0; f < 300; ++f) {
        accumulate_frame(acc, frame);
        reference = static_cast<float>(static_cast<double>(reference) + 60000.0);
    }
    EXPECT_EQ(acc[0], reference);
    EXPECT_EQ(acc[1], 900.0f);
    // 16777216 + 1 rounds back to 16777216 in single precision.
    std::vector<float> big = {16777216.0f};
    accumulate_frame(big, std::vector<uint16_t>{1});
    EXPECT_EQ(big[0], 16777216.0f);

    divide_by_frames(acc, 300);
    EXPECT_EQ(acc[1], 3.0f);
    EXPECT_EQ(acc[0], reference / 300.0f);
}

TEST(MeanImage, ExtremesCompareUnsignedSamples) {
    uint16_t lo = 500, hi = 500;
    fold_extremes(std::vector<uint16_t>{700, 65535, 2, 500}, lo, hi);
    EXPECT_EQ(lo, 2);
    EXPECT_EQ(hi, 65535);
}
