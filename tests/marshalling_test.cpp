/*
 * Checks the helpers that carry parameters between the host and the plugin: numbers and index
 * waves become int32 values, path strings become fixed buffers, and the result string is built
 * from several handles. Each test that needs handles or waves makes its own BoundHost, whose
 * ledger counts the handles created and disposed of, so ownership can be checked along with the
 * values. Refusals are checked by their code and, in several tests, by the captured output and by
 * what is left in the caller's variables.
 */
#include "core/xop/marshalling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/report/result_codes.h"
#include "tests/support/test_support.h"

using namespace xop;
using testing_support::BoundHost;

// The limits apply after truncation: 2147483647.9 still fits as INT32_MAX and -2147483648.9 as
// INT32_MIN, while 2147483648.0 and -2147483649.0 are the first whole numbers outside.
TEST(TruncateToInt32, TruncatesTowardZeroAndRefusesWhatDoesNotFit) {
    struct Case {
        double in;
        bool ok;
        int32_t out;
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (const Case& c : {Case{2.99, true, 2}, Case{-0.5, true, 0}, Case{-1.5, true, -1}, Case{3.9, true, 3},
                          Case{2147483647.9, true, INT32_MAX}, Case{-2147483648.9, true, INT32_MIN},
                          Case{2147483648.0, false, 0}, Case{-2147483649.0, false, 0}, Case{NAN, false, 0},
                          Case{inf, false, 0}, Case{-inf, false, 0}}) {
        // 77 is not the result of any case, so finding it afterwards shows that a refused value
        // leaves `out` untouched.
        int32_t out = 77;
        EXPECT_EQ(truncate_to_int32(c.in, out), c.ok) << c.in;
        EXPECT_EQ(out, c.ok ? c.out : 77) << c.in;
    }
}

TEST(ConvertIndexWave, TruncatesBothFloatTypes) {
    BoundHost host;
    for (int32_t type : {XOP_WAVE_FLOAT32, XOP_WAVE_FLOAT64}) {
        waveHndl w = host.new_wave(type, {3.9, -0.5, -1.5, 7});
        PixelIndexList list;
        ASSERT_EQ(convert_index_wave(w, 4, list, 9), kOk);
        ASSERT_EQ(list.size(), 4u);
        EXPECT_EQ(list[0], 3);
        EXPECT_EQ(list[1], 0);
        // A negative index is converted like any other. Whether it lies inside the image is for
        // the caller to check, as only the caller knows the frame size.
        EXPECT_EQ(list[2], -1);
        EXPECT_EQ(list[3], 7);
    }
}

// A wave may be longer than the count asked for; the third value is ignored and is no error.
TEST(ConvertIndexWave, ReadsOnlyTheCountAskedFor) {
    BoundHost host;
    waveHndl w = host.new_wave(XOP_WAVE_FLOAT64, {1, 2, 3});
    PixelIndexList list;
    ASSERT_EQ(convert_index_wave(w, 2, list, 10), kOk);
    EXPECT_EQ(list.size(), 2u);
    waveHndl empty = host.new_wave(XOP_WAVE_FLOAT64, {});
    // The list still holds two entries from the call above, so a size of 0 shows that a new
    // conversion replaces the old content.
    ASSERT_EQ(convert_index_wave(empty, 0, list, 9), kOk);
    EXPECT_EQ(list.size(), 0u);
}

TEST(ConvertIndexWave, RefusesWhatItCannotConvert) {
    BoundHost host;
    // Taken before the first conversion and compared after the last one, so memory kept by a
    // refused conversion would show as a difference.
    const long before = live_allocations();
    struct Case {
        int32_t type;
        std::vector<double> values;
        int32_t n;
        int32_t code;
    };
    // The two invalid values stand second, after one that converts, so the refusal comes with the
    // list partly filled. 3e9 is finite but above 2147483647, the largest int32.
    for (const Case& c : {Case{0x24, {1, 2}, 2, kIndexWaveType}, Case{XOP_WAVE_FLOAT64, {1}, 2, kIndexWaveTooShort},
                          Case{XOP_WAVE_FLOAT64, {1, NAN}, 2, kIndexValueInvalid},
                          Case{XOP_WAVE_FLOAT32, {1, 3e9}, 2, kIndexValueInvalid}}) {
        PixelIndexList list;
        testing::internal::CaptureStdout();
        EXPECT_EQ(convert_index_wave(host.new_wave(c.type, c.values), c.n, list, 10), c.code);
        const std::string out = testing::internal::GetCapturedStdout();
        // rfind with position 0 can match only at the start, so this tests for a prefix; the
        // wording after the code is left open.
        EXPECT_EQ(out.rfind("\nstackcorr error " + std::to_string(c.code) + ": ", 0), 0u) << out;
        EXPECT_EQ(out.back(), '\n');
        EXPECT_FALSE(list);
    }
    EXPECT_EQ(live_allocations(), before);
}

TEST(ResultString, JoinsTheBytesInTheGivenOrder) {
    BoundHost host;
    Handle e = host.new_string("E"), s = host.new_string("S"), k = host.new_string("K"), t = host.new_string("T");
    Handle result = nullptr;
    // The order differs from the order of creation, so "SKTE" can only come from the order of the
    // arguments.
    ASSERT_EQ(build_result_string({s, k, t, e}, result), kOk);
    EXPECT_EQ(host.handle_bytes(result), "SKTE");
    // The four input strings come from the host and are not counted here; only the result is the
    // plugin's.
    EXPECT_EQ(host.ledger().created_by_plugin, 1);
    discard_handle(result);
    EXPECT_EQ(host.ledger().disposed, 1);
}

TEST(ResultString, AHostWithoutMemoryLeavesNoHandle) {
    BoundHost host;
    Handle a = host.new_string("abc");
    // Set after `a` has been made, so that the failure meets the result handle and not the test's
    // own string.
    host.fail_new_handle(0);
    Handle result = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(build_result_string({a, a}, result), kNoMemory);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(host.ledger().created_by_plugin, 0);
}

TEST(CopyPathString, AcceptsUpTo1023BytesAndStopsAtANul) {
    BoundHost host;
    PathBuffer buffer;
    // The fill makes a missing terminator visible: without a NUL after the 1023 bytes, strlen
    // would run on into the x's.
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(copy_path_string(host.new_string(std::string(1023, 'a')), buffer), kOk);
    EXPECT_EQ(std::strlen(buffer), 1023u);

    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(copy_path_string(host.new_string(std::string(1024, 'a')), buffer), kPathTooLong);
    EXPECT_EQ(buffer[0], 'x');  // untouched

    // The length 5 is given because a std::string built from the literal alone would already end
    // at the NUL.
    ASSERT_EQ(copy_path_string(host.new_string(std::string("ab\0cd", 5)), buffer), kOk);
    EXPECT_STREQ(buffer, "ab");
    ASSERT_EQ(copy_path_string(host.new_string(""), buffer), kOk);
    EXPECT_STREQ(buffer, "");
}

TEST(CopyPathStrings, TheFirstPathTooLongEndsTheCopying) {
    BoundHost host;
    PathBuffer a, b, c;
    // The third path is short enough to be copied, so its buffer keeps this text only if copying
    // stops at the second.
    std::strcpy(c, "untouched");
    testing::internal::CaptureStdout();
    EXPECT_EQ(copy_path_strings({{host.new_string("in.tif"), &a},
                                 {host.new_string(std::string(2000, 'b')), &b},
                                 {host.new_string("c"), &c}}),
              kPathTooLong);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");  // this end prints nothing
    EXPECT_STREQ(a, "in.tif");
    EXPECT_STREQ(c, "untouched");
}

TEST(ReleaseStringParams, DisposesOfEveryHandleThatIsNotNull) {
    BoundHost host;
    Handle a = host.new_string("a"), b = host.new_string("b");
    // The null stands in the middle, so `b` is disposed of only if the loop skips the null and
    // goes on.
    release_string_params({a, nullptr, b});
    EXPECT_FALSE(host.is_live(a));
    EXPECT_FALSE(host.is_live(b));
    EXPECT_EQ(host.ledger().disposed, 2);
    EXPECT_EQ(host.ledger().disposed_twice, 0);
}

// The message counts parameters from 1, so the null at index 1 is reported as parameter 2.
TEST(CheckStringParams, ANullHandleIsRefusedWith10003) {
    BoundHost host;
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_string_params({host.new_string("a"), nullptr}), kErrNoInputString);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nstackcorr error 10003: string parameter 2 is missing (a NULL handle)\n");
}
