// linear_acf_random through xophost, as Igor calls it, and in-process where a
// fault has to be injected. Expected correlation values come from
// tests/support/linear_lag_reference.py.
#include "lagcorr/linear_acf_random.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "core/report/result_codes.h"
#include "tests/support/lag_call_support.h"
#include "tests/support/test_support.h"
#include "tests/support/xophost_run.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string kPlugin = plugin_path("regionlag");
const uint32_t kOne = 0x3f800000u;

// Runs linear_acf_random in `dir` with the JSON report; `args` are
// parameters 1 to 10.
XophostOutcome call(const TempDir& dir, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--json", kPlugin, "linear_acf_random"};
    all.insert(all.end(), args.begin(), args.end());
    return run_xophost(all, dir.path().string());
}

bool all_nan(const std::vector<uint32_t>& words) {
    for (uint32_t w : words) {
        if (!std::isnan(std::bit_cast<float>(w))) return false;
    }
    return true;
}

}  // namespace

TEST(LinearAcfRandom, FourPixelsOfAThousandCountsCorrelateToOne) {
    // 60000 counts everywhere, background 59000: a 4-pixel region of 1000
    // counts, frames 1 to 100, L = 10, the same region on both sides.
    TempDir dir;
    const std::string stack = data_file("stack16_2x2x300_60000.tif");
    const XophostOutcome r =
        call(dir, {stack, "corr.bin", "trace.bin", "1", "100", "59000", "0", "10", "f64:0,1,2,3", "f32:0,1,2,3"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, lag_reader_transcript(300) + "kkk\n");
    expect_clean_success(r.last_json(), stack + "corr.bintrace.bin");
    EXPECT_EQ(read_words(dir.file("trace.bin")), std::vector<uint32_t>(100, 4000));
    EXPECT_EQ(read_words(dir.file("corr.bin")), std::vector<uint32_t>(10, kOne));
}

TEST(LinearAcfRandom, RegionsOfAnyShapeMatchTheReference) {
    // Region 1 lists pixel 7 twice; region 2 has another length. Fractions
    // truncate (first 1.9, last 4.2, L 6.7), the background keeps its
    // fraction, L = 6 > N = 4 leaves lags 4 and 5 NaN, and parameter 7 has no
    // effect.
    const std::string stack = data_file("stack16_5x3x4.tif");
    const std::vector<uint32_t> trace = {115753, 85123, 54493, 23863};
    const std::vector<uint32_t> corr = {0x3f9e5c16u, 0x3f910e08u, 0x3f878d88u, 0x3f800000u};
    for (const char* p7 : {"0", "123.9", "-5"}) {
        TempDir dir;
        const XophostOutcome r =
            call(dir, {stack, "c", "t", "1.9", "4.2", "0.5", p7, "6.7", "f64:0,7,7,14", "f64:3,12"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, lag_reader_transcript(4) + "kkk\n");
        expect_clean_success(r.last_json(), stack + "ct");
        EXPECT_EQ(read_words(dir.file("t")), trace) << p7;
        const std::vector<uint32_t> got = read_words(dir.file("c"));
        ASSERT_EQ(got.size(), 6u);
        EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.begin() + 4), corr) << p7;
        EXPECT_TRUE(all_nan({got[4], got[5]})) << p7;
    }
}

TEST(LinearAcfRandom, AnEmptyRegionGivesNaNAtEveryLag) {
    const std::string stack = data_file("stack16_5x3x4.tif");
    struct Case {
        const char* wave9;
        const char* wave10;
        std::vector<uint32_t> trace;
    };
    // Pixel 0, background 0: 65535, 50220, 34905, 19590.
    for (const Case& c : {Case{"f64:", "f64:0", {65535, 50220, 34905, 19590}}, Case{"f64:0", "f64:", {0, 0, 0, 0}}}) {
        TempDir dir;
        const XophostOutcome r = call(dir, {stack, "c", "t", "1", "4", "0", "0", "3", c.wave9, c.wave10});
        ASSERT_EQ(r.status, 0) << r.err;
        expect_clean_success(r.last_json(), stack + "ct");
        EXPECT_EQ(read_words(dir.file("t")), c.trace) << c.wave9;
        const std::vector<uint32_t> got = read_words(dir.file("c"));
        EXPECT_EQ(got.size(), 3u);
        EXPECT_TRUE(all_nan(got)) << c.wave9;
    }
}

TEST(LinearAcfRandom, TraceSumsPast32BitsAreWrittenAsTheirLowWords) {
    // Pixel 0 of frame 1 holds 65535: listed 40000 times it sums to
    // 2,621,400,000, written as its low 32 bits; a single frame with L = 1.
    TempDir dir;
    std::string wave;
    for (int i = 0; i < 40000; ++i) wave += "0\n";
    write_file(dir.file("many.txt"), wave);
    const std::string stack = data_file("stack16_5x3x4.tif");
    const XophostOutcome r = call(dir, {stack, "c", "t", "1", "1", "0", "0", "1", "f64:0", "f64:many.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_words(dir.file("t")), std::vector<uint32_t>{2621400000u});
    // One frame: S12 = S1 x S2 = 65535 x 2621400000 needs 48 bits, so G is
    // S12 rounded to a float over the exact S12 (both products are exact in
    // double, and the float conversion rounds once).
    const float a = static_cast<float>(65535.0 * 2621400000.0);
    const auto g = static_cast<float>(static_cast<double>(a) / (65535.0 * 2621400000.0));
    EXPECT_EQ(read_words(dir.file("c")), std::vector<uint32_t>{std::bit_cast<uint32_t>(g)});
}

TEST(LinearAcfRandom, RefusalsEndWithTheirCodeAndLeaveTheFilesClosed) {
    const std::string stack = data_file("stack16_5x3x4.tif");  // 5 x 3, 4 frames
    const std::string long_path(1024, 'p');
    struct Case {
        std::vector<std::string> args;
        int code;
        bool trace_exists;  // created (and left empty) before the refusal
    };
    const std::vector<Case> cases = {
        {{stack, "c", "t", "1", "4", "0", "0", "3", "f64:0,15", "f64:0"}, xop::kPixelOutsideImage, true},
        {{stack, "c", "t", "1", "4", "0", "0", "3", "f64:0", "f64:-1"}, xop::kPixelOutsideImage, true},
        {{stack, "c", "t", "1", "4", "0", "0", "0", "f64:0", "f64:0"}, xop::kLevelCountInvalid, true},
        {{stack, "c", "t", "1", "4", "0", "0", "-2", "f64:0", "f64:0"}, xop::kLevelCountInvalid, true},
        {{stack, "c", "t", "0", "4", "0", "0", "3", "f64:0", "f64:0"}, xop::kFrameRangeInvalid, true},
        {{stack, "c", "t", "3", "2", "0", "0", "3", "f64:0", "f64:0"}, xop::kFrameRangeInvalid, true},
        {{stack, "c", "t", "1", "5", "0", "0", "3", "f64:0", "f64:0"}, xop::kFrameRangeInvalid, true},
        {{stack, "c", "t", "1", "4", "0", "0", "3", "type3:0", "f64:0"}, xop::kIndexWaveType, false},
        {{stack, "c", "t", "1", "4", "0", "0", "3", "f64:0", "type1:0"}, xop::kIndexWaveType, false},
        {{stack, "c", "t", "1", "4", "0", "0", "nan", "f64:0", "f64:0"}, xop::kNumberNotInteger, false},
        {{stack, "c", "t", "1", "4", "0", "inf", "3", "f64:0", "f64:0"}, xop::kNumberNotInteger, false},
        {{stack, long_path, "t", "1", "4", "0", "0", "3", "f64:0", "f64:0"}, xop::kPathTooLong, false},
        {{stack, "c", long_path, "1", "4", "0", "0", "3", "f64:0", "f64:0"}, xop::kPathTooLong, false},
        {{"absent.tif", "c", "t", "1", "4", "0", "0", "3", "f64:0", "f64:0"}, xop::kTiffOpenFailed, true},
        {{stack, "c", stack, "1", "4", "0", "0", "3", "f64:0", "f64:0"}, xop::kOutputPathClash, false},
        {{stack, "t", "t", "1", "4", "0", "0", "3", "f64:0", "f64:0"}, xop::kOutputPathClash, false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const XophostOutcome r = call(dir, c.args);
        const std::string what = c.args[3] + " " + c.args[4] + " " + c.args[7] + " " + c.args[8] + " " + c.args[9];
        EXPECT_EQ(r.status, 1) << what;
        expect_clean_failure(r.last_json(), c.code);
        EXPECT_TRUE(testing_support::printed_its_reason(r.out, c.code)) << what;
        // The trace file is created before the stack is read and stays empty;
        // the correlation file comes only after the checks.
        EXPECT_EQ(fs::exists(dir.file("t")), c.trace_exists) << what;
        if (c.trace_exists) {
            EXPECT_EQ(fs::file_size(dir.file("t")), 0u) << what;
        }
        EXPECT_FALSE(fs::exists(dir.file("c"))) << what;
    }
}

TEST(LinearAcfRandom, AFullDiskIsReported) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    const XophostOutcome r = call(dir, {data_file("stack16_2x2x300_60000.tif"), "c", "/dev/full", "1", "300", "0", "0",
                                        "3", "f64:0", "f64:0"});
    expect_clean_failure(r.last_json(), xop::kOutputWriteFailed);
    EXPECT_TRUE(fs::exists(dir.file("c")));  // created, closed, empty
    EXPECT_EQ(fs::file_size(dir.file("c")), 0u);
}

TEST(LinearAcfRandom, FailedAllocationsAreReportedAndEverythingReleased) {
    TempDir dir;
    LagCallInput input{{data_file("stack16_5x3x4.tif"), dir.file("c"), dir.file("t")}, 4, 0, 3, {0, 1}, {2}};
    const std::vector<std::string> transcripts = transcripts_failing_each_allocation(kLinearAcfRandom, &linear_acf_random, input);
    ASSERT_FALSE(transcripts.empty());
    EXPECT_EQ(transcripts.back(), lag_reader_transcript(4) + "kkk\n");
    expect_trace_allocation_messages(transcripts, lag_reader_transcript(4));
}
