// linear_acf through xophost, run in a temporary folder so that its text
// dumps land there, and in-process for failed allocations. Expected
// correlation values come from tests/support/linear_lag_reference.py.
#include "lagcorr/linear_acf.h"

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

// boxlag is the plugin under test here; each call goes to its linear_acf entry.
const std::string kPlugin = plugin_path("boxlag");
// The line starts with a newline and has none at its end, so an expected transcript is built by
// plain concatenation, such as kDumped + kDumped for the two dumps.
const std::string kDumped = "\nSuccessfully created file";

// stack16_10x3x3.tif: 10 x 3 pixels, 3 frames, sample 700 (30k + i) + 11.
const std::string kStack = data_file("stack16_10x3x3.tif");

// Runs linear_acf in `dir` with the JSON report; `args` are parameters 1 to 10.
XophostOutcome call(const TempDir& dir, const std::vector<std::string>& args) {
    // The run's working folder is `dir`, so relative names such as "c", "t" and "array.txt"
    // resolve inside it and vanish with it. Arguments stay text, which lets a test pass values the
    // plugin must refuse, such as "1e10" or "type8:0".
    std::vector<std::string> all = {"--json", kPlugin, "linear_acf"};
    all.insert(all.end(), args.begin(), args.end());
    return run_xophost(all, dir.path().string());
}

}  // namespace

TEST(LinearAcf, BoxPairsGiveOneRecordEachInPairOrder) {
    // s = 2 (2.7 truncated): the box at 8 holds pixels 8, 9, 18, 19. Three
    // pairs, N = 3, L = 2; wave 10 holds a fourth point that is neither used
    // nor dumped.
    TempDir dir;
    // The last frame 3.5 truncates to 3 and L 2.2 to 2, which gives the N = 3 and L = 2 that the
    // file sizes below rest on. The two waves also differ in type, f64 against f32.
    const XophostOutcome r = call(dir, {kStack, "c", "t", "1", "3.5", "0", "2.7", "2.2", "f64:8,0,13", "f32:8,12,4,1"});
    ASSERT_EQ(r.status, 0) << r.err;
    // One line for each dump comes first, then the reader's lines for 3 frames, then one "kkk" for
    // each pair.
    EXPECT_EQ(r.out, kDumped + kDumped + lag_reader_transcript(3) + "kkk\nkkk\nkkk\n");
    expect_clean_success(r.last_json(), kStack + "ct");
    EXPECT_EQ(read_file(dir.file("array.txt")), "8\n0\n13\n");
    // Wave 9 sets the number of pairs, so the fourth point, 1, is missing here.
    EXPECT_EQ(read_file(dir.file("array1.txt")), "8\n12\n4\n");
    // 4 x N x P and 4 x L x P bytes, pair 1 first.
    EXPECT_EQ(read_words(dir.file("t")), (std::vector<uint32_t>{37844, 121844, 205844, 49044, 133044, 217044, 26644,
                                                                110644, 194644}));
    // Pair 1 has the same box on both sides. At lag 0, S12 = 58649881008, S1 = S2 = 365532 and M =
    // 3, so G = 3 x S12 / (S1 x S2) = 1.316854, which is 0x3fa88eab. Each pair adds its two lags
    // before the next pair begins.
    EXPECT_EQ(read_words(dir.file("c")), (std::vector<uint32_t>{0x3fa88eabu, 0x3f914282u, 0x3fad8278u, 0x3f967487u,
                                                                0x3fa80f50u, 0x3f8fc32cu}));
}

// Without points in wave 9 there are no pairs, even though wave 10 holds two points. The call
// still succeeds and creates all four files, and the old content of array.txt must be gone.
TEST(LinearAcf, AnEmptyWaveNineGivesEmptyFiles) {
    TempDir dir;
    write_file(dir.file("array.txt"), "old\n");
    const XophostOutcome r = call(dir, {kStack, "c", "t", "1", "3", "0", "2", "2", "f64:", "f64:1,2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kDumped + kDumped + lag_reader_transcript(3));  // no "kkk"
    expect_clean_success(r.last_json(), kStack + "ct");
    for (const char* name : {"array.txt", "array1.txt", "c", "t"}) {
        EXPECT_TRUE(fs::exists(dir.file(name))) << name;
        EXPECT_EQ(fs::file_size(dir.file(name)), 0u) << name;
    }
}

// Two pairs over 3 frames give 6 zero trace words, and two pairs at 2 lags give 4 correlation
// words. Both sums in the denominator are zero, so G is NaN and not 0.
TEST(LinearAcf, ABoxSideOfZeroOrLessGivesZeroTracesAndNaN) {
    for (const char* side : {"0", "-3"}) {
        TempDir dir;
        // Any corner fits a box that selects no pixel.
        const XophostOutcome r = call(dir, {kStack, "c", "t", "1", "3", "0", side, "2", "f64:-7,29", "f64:1000,0"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_words(dir.file("t")), std::vector<uint32_t>(6, 0)) << side;
        const std::vector<uint32_t> corr = read_words(dir.file("c"));
        EXPECT_EQ(corr.size(), 4u);
        for (uint32_t w : corr) EXPECT_TRUE(std::isnan(std::bit_cast<float>(w))) << side;
    }
}

// The dumps come before the length check on the paths: a path of 1024 bytes ends the call, but
// both lists are already on disk and the old array.txt is replaced.
TEST(LinearAcf, TheDumpsAreWrittenEvenWhenAPathIsTooLong) {
    TempDir dir;
    write_file(dir.file("array.txt"), "old\n");
    const std::string long_path(1024, 'p');
    const XophostOutcome r = call(dir, {kStack, "c", long_path, "1", "3", "0", "1", "2", "f64:3,4", "f64:5,6"});
    EXPECT_EQ(r.status, 1);
    expect_clean_failure(r.last_json(), xop::kPathTooLong);
    EXPECT_EQ(read_file(dir.file("array.txt")), "3\n4\n");
    EXPECT_EQ(read_file(dir.file("array1.txt")), "5\n6\n");
    EXPECT_FALSE(fs::exists(dir.file("c")));
    // Only the start of the output is compared, because the reason for the refusal follows the two
    // dump lines.
    EXPECT_EQ(r.out.substr(0, 2 * kDumped.size()), kDumped + kDumped);
}

// A folder that already has the name array.txt makes opening the dump for writing fail. The call
// prints that, goes on to the second dump and still computes: the trace is that of the box at 8.
TEST(LinearAcf, ADumpThatCannotBeOpenedDoesNotEndTheCall) {
    TempDir dir;
    fs::create_directory(dir.file("array.txt"));
    const XophostOutcome r = call(dir, {kStack, "c", "t", "1", "3", "0", "2", "2", "f64:8", "f64:8"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\nFailed to open the file" + kDumped + lag_reader_transcript(3) + "kkk\n");
    EXPECT_EQ(read_file(dir.file("array1.txt")), "8\n");
    EXPECT_EQ(read_words(dir.file("t")), (std::vector<uint32_t>{37844, 121844, 205844}));
}

// The input is compared with the dump names before the first dump is opened. With the check after
// the dumps, the stack would be replaced by the text of wave 9, so its bytes are compared before
// and after the call.
TEST(LinearAcf, AStackNamedLikeADumpIsRefusedBeforeItIsOverwritten) {
    TempDir dir;
    fs::copy_file(kStack, dir.file("array.txt"));
    const std::string before = read_file(dir.file("array.txt"));
    const XophostOutcome r = call(dir, {"array.txt", "c", "t", "1", "3", "0", "1", "2", "f64:0", "f64:0"});
    EXPECT_EQ(r.status, 1);
    expect_clean_failure(r.last_json(), xop::kOutputPathClash);
    EXPECT_EQ(read_file(dir.file("array.txt")), before);
    EXPECT_FALSE(fs::exists(dir.file("array1.txt")));
    EXPECT_FALSE(fs::exists(dir.file("t")));
}

// The cases fix the order of the checks. Clashing paths and unusable waves end the call before the
// dumps, a number that does not fit ends it after the dumps but before the trace file, and a bad
// box, L or frame range ends it once the empty trace file exists.
TEST(LinearAcf, RefusalsEndWithTheirCodeAndLeaveTheFilesClosed) {
    struct Case {
        std::vector<std::string> args;
        int code;
        bool dumps;         // both lists dumped before the refusal
        bool trace_exists;  // created (and left empty) before the refusal
    };
    // Two of the cases are at a limit: frames 2 to 4 ask for one more than the 3 in the stack, and
    // three points in wave 9 need three in wave 10, which has two.
    const std::vector<Case> cases = {
        // 2 x 2 boxes in a 10 x 3 frame: corner 19 reaches pixel 30.
        {{kStack, "c", "t", "1", "3", "0", "2", "2", "f64:0,19", "f64:0,0"}, xop::kBoxOutsideFrame, true, true},
        {{kStack, "c", "t", "1", "3", "0", "2", "2", "f64:0,0", "f64:0,-1"}, xop::kBoxOutsideFrame, true, true},
        {{kStack, "c", "t", "1", "3", "0", "1", "0", "f64:0", "f64:0"}, xop::kLevelCountInvalid, true, true},
        {{kStack, "c", "t", "2", "4", "0", "1", "2", "f64:0", "f64:0"}, xop::kFrameRangeInvalid, true, true},
        {{kStack, "c", "t", "1", "3", "0", "1", "2", "f64:0,1,2", "f64:0,1"}, xop::kIndexWaveTooShort, false, false},
        {{kStack, "c", "t", "1", "3", "0", "1", "2", "type8:0", "f64:0"}, xop::kIndexWaveType, false, false},
        {{kStack, "c", "t", "1", "3", "0", "1e10", "2", "f64:0", "f64:0"}, xop::kNumberNotInteger, true, false},
        {{kStack, "c", "c", "1", "3", "0", "1", "2", "f64:0", "f64:0"}, xop::kOutputPathClash, false, false},
        {{kStack, "array1.txt", "t", "1", "3", "0", "1", "2", "f64:0", "f64:0"}, xop::kOutputPathClash, false, false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const XophostOutcome r = call(dir, c.args);
        const std::string what = c.args[6] + " " + c.args[7] + " " + c.args[8] + " " + c.args[9];
        EXPECT_EQ(r.status, 1) << what;
        expect_clean_failure(r.last_json(), c.code);
        EXPECT_TRUE(testing_support::printed_its_reason(r.out, c.code)) << what;
        // array1.txt is the second dump. It must also be absent when it is itself the requested
        // correlation file, so that clash is found before anything is opened.
        EXPECT_EQ(fs::exists(dir.file("array1.txt")), c.dumps) << what;
        EXPECT_EQ(fs::exists(dir.file("t")), c.trace_exists) << what;
        // The correlation file is missing in every case, including those where the trace file was
        // already created.
        EXPECT_FALSE(fs::exists(dir.file("c"))) << what;
    }
}

// The call runs inside the test process, because the allocation failures are injected there. The
// transcripts cover the failing runs and end with the one that succeeds.
TEST(LinearAcf, FailedAllocationsAreReportedAndEverythingReleased) {
    TempDir dir;
    const fs::path here = fs::current_path();
    fs::current_path(dir.path());  // the dumps go to the current folder
    LagCallInput input{{kStack, dir.file("c"), dir.file("t")}, 3, 2, 2, {8, 0}, {8, 12}};
    const std::vector<std::string> transcripts = transcripts_failing_each_allocation(kLinearAcf, &linear_acf, input);
    // The old folder is restored before the first ASSERT, which would leave the test at once and
    // keep later tests in a temporary folder that is about to be removed.
    fs::current_path(here);
    ASSERT_FALSE(transcripts.empty());
    const std::string before = kDumped + kDumped + lag_reader_transcript(3);
    // The last run prints the whole text of a successful call, with one "kkk" for each of the two
    // pairs.
    EXPECT_EQ(transcripts.back(), before + "kkk\nkkk\n");
    expect_trace_allocation_messages(transcripts, before);
}
