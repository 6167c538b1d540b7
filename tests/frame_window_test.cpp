/*
 * Checks the path that cuts a range of frames out of a stack: allocate a window, copy the frames
 * in, then subtract a background from the copy. The expected samples come from
 * subtract_background, which the first test pins down against literal values. Allocation is also
 * judged by the exact text it prints, so changing a message breaks these tests.
 */
#include "core/tiff/frame_window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/report/result_codes.h"

using namespace xop;

namespace {

// A stack of `count` frames of w x h whose sample i of frame k is 100 * k + i.
void make_stack(FrameSet& stack, int32_t count, int32_t w, int32_t h) {
    // GoogleTest allows one stdout capture at a time, so call this helper before a test starts its
    // own.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(stack.allocate(count, w, h));
    testing::internal::GetCapturedStdout();
    for (int32_t k = 0; k < count; ++k) {
        for (std::size_t i = 0; i < stack.samples_per_frame(); ++i) {
            // Frames of fewer than 100 samples share no values, so a copy from the wrong frame
            // shows up.
            stack.frame(static_cast<std::size_t>(k))[i] = static_cast<uint16_t>(100 * k + static_cast<int>(i));
        }
    }
}

}  // namespace

TEST(SubtractBackground, TruncatesTheDifferenceAndClampsIt) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        uint16_t sample;
        double background;
        uint16_t out;
    };
    // The difference is cut toward zero, then held to 0..65535: 100 - 0.5 = 99.5 gives 99, and 100
    // + 70000 gives 65535. NaN gives 0.
    for (const Case& c : {Case{100, 0, 100}, Case{100, 0.5, 99}, Case{100, 100.5, 0}, Case{100, 99.5, 0},
                          Case{100, 150, 0},  // a background above the sample: 0, not 65486
                          Case{100, -70000, 65535}, Case{65535, -1, 65535}, Case{65535, -0.5, 65535},
                          Case{65534, -0.5, 65534}, Case{0, 0.999, 0}, Case{7, -0.0, 7}, Case{0, -1e30, 65535},
                          Case{0, 1e300, 0}, Case{0, -std::ldexp(1.0, 70), 65535}, Case{100, NAN, 0},
                          Case{100, inf, 0}, Case{100, -inf, 65535}}) {
        EXPECT_EQ(subtract_background(c.sample, c.background), c.out) << c.sample << " - " << c.background;
    }
}

TEST(FrameWindow, CopiesFramesFirstToLastAndLeavesTheStackUnchanged) {
    FrameSet stack;
    make_stack(stack, 5, 3, 2);
    for (auto [first, last] : {std::pair{1, 5}, std::pair{2, 4}, std::pair{3, 3}}) {
        FrameSet window;
        testing::internal::CaptureStdout();
        ASSERT_EQ(frame_window_alloc(first, last, 3, 2, window), kOk);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "\nSucessfully allocated the rows of the array\n the entire array is allocated");
        ASSERT_EQ(window.count(), last - first + 1);
        // `first` counts from 1: with first = 2, window frame 0 takes stack frame 1, samples
        // 100..105, which become 49..54 after 50.5 is subtracted.
        frame_window_fill(window, stack, first);
        frame_window_subtract(window, 50.5);
        for (int32_t k = 0; k < window.count(); ++k) {
            for (std::size_t i = 0; i < 6; ++i) {
                const int file_frame = first + k;  // 1-based
                const uint16_t original = static_cast<uint16_t>(100 * (file_frame - 1) + static_cast<int>(i));
                EXPECT_EQ(window.frame(static_cast<std::size_t>(k))[i], subtract_background(original, 50.5));
                // Fails if the window shared its samples with the stack instead of copying them.
                EXPECT_EQ(stack.frame(static_cast<std::size_t>(file_frame - 1))[i], original);
            }
        }
    }
}

TEST(FrameWindow, AFailedAllocationPrintsTheMessagesAndLeavesNothing) {
    // A baseline, so that only blocks left by the failed call count.
    const long before = live_allocations();
    FrameSet window;
    testing::internal::CaptureStdout();
    // Frames too large for any memory fail at frame 0.
    EXPECT_EQ(frame_window_alloc(1, 3, INT32_MAX, INT32_MAX, window), kNoMemory);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nSucessfully allocated the rows of the array"
              "\nFailed to allocate the columns of the array"
              "\nThe value of n is 0"
              "\nThe entire array is not allocated");
    EXPECT_EQ(window.count(), 0);
    EXPECT_EQ(live_allocations(), before);
}
