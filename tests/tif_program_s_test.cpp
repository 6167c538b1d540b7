/*
 * Tests tif_program_s both by direct call on a BoundHost and through the xophost command, and
 * compares the two. Each test puts a stack in a temporary folder or takes one from the test data,
 * except the one on path length, then makes the call and checks its code, its files and who
 * disposed of which handle. The one-letter paths E, S, K and T are the error, stack, correlation
 * and trace files; the call takes them in that order but returns them joined as SKTE. Successful
 * direct calls leave the result handle to the test, which may pass it to take_over.
 */
#include "boxcorr/tif_program_s.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>

#include "boxcorr/tif_program.h"
#include "core/report/result_codes.h"
#include "core/system/call_memory.h"
#include "tests/support/box_calls.h"
#include "tests/support/multi_tau_reference.h"
#include "tests/support/test_support.h"
#include "tests/support/xophost_run.h"

using namespace xop;
namespace box_calls = testing_support::box_calls;
using box_calls::Numbers;
using testing_support::BoundHost;
using testing_support::CallBlock;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

// Runs the call in `dir` as the current folder, so that one-byte paths work.
int32_t call_in(const TempDir& dir, CallBlock& p, std::string* transcript = nullptr) {
    // The current folder belongs to the whole process, so it is put back before returning;
    // otherwise later relative paths would resolve in a folder that TempDir deletes.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    testing::internal::CaptureStdout();
    const int32_t code = tif_program_s(p.data());
    const std::string out = testing::internal::GetCapturedStdout();
    std::filesystem::current_path(cwd);
    if (transcript != nullptr) *transcript = out;
    return code;
}

}  // namespace

TEST(TifProgramS, WritesThreeFilesAndReturnsThePathsJoined) {
    TempDir dir;
    testing_support::write_file(dir.file("S"), box_calls::test_stack());
    BoundHost host;
    const Numbers n;  // 3 pairs, N = 36, R = 16
    CallBlock p = box_calls::error_block(host, "E", "S", "K", "T", n);
    // Taken after the block is built, so that only what the call itself allocates and keeps would
    // change the count.
    const long allocations = live_allocations();
    ASSERT_EQ(call_in(dir, p), kOk);
    EXPECT_EQ(live_allocations(), allocations);
    // Frames 3 to 38 inclusive make 36 values of 4 bytes for each of the 3 pairs, 432 bytes in
    // all. The other two files hold 16 values a pair, 192 bytes each.
    EXPECT_EQ(std::filesystem::file_size(dir.file("T")), 3u * 36 * 4);
    EXPECT_EQ(std::filesystem::file_size(dir.file("K")), 3u * 16 * 4);
    EXPECT_EQ(std::filesystem::file_size(dir.file("E")), 3u * 16 * 4);
    // Pair 3 repeats pair 1.
    for (const char* name : {"T", "K", "E"}) {
        // The corner pairs are (0, 18), (9, 27) and (0, 18), so the first and the last third of
        // each file must be equal.
        const std::string bytes = read_file(dir.file(name));
        const std::size_t record = bytes.size() / 3;
        EXPECT_EQ(bytes.substr(0, record), bytes.substr(2 * record)) << name;
    }
    // The first trace record belongs to corner 18, the pair's entry in corners2, and not to corner
    // 0 from corners1. In a frame 8 pixels wide its 2 x 2 box covers pixels 18, 19, 26 and 27.
    const auto y = box_calls::box_trace(18, 2, 3, 38, 50.5);
    EXPECT_EQ(read_file(dir.file("T")).substr(0, 36 * 4), box_calls::bytes_of(std::vector<int32_t>(y.begin(), y.end())));

    // The strings disposed of, the result handed over, nothing else left.
    ASSERT_NE(p.result(), nullptr);
    EXPECT_EQ(host.handle_bytes(p.result()), "SKTE");
    // The result is still a live handle until the host takes it over, so this has to come before
    // the check that none is left.
    host.take_over(p.result());
    EXPECT_TRUE(host.live_handles().empty());
    EXPECT_EQ(host.ledger().disposed, 4);
    EXPECT_EQ(host.ledger().created_by_plugin, 1);
    EXPECT_EQ(host.ledger().disposed_twice + host.ledger().invalid_uses, 0);
}

TEST(TifProgramS, NoPairsGiveThreeEmptyFiles) {
    TempDir dir;
    testing_support::write_file(dir.file("S"), box_calls::test_stack());
    BoundHost host;
    Numbers n;
    n.corners1.clear();
    n.corners2.clear();
    CallBlock p = box_calls::error_block(host, "E", "S", "K", "T", n);
    // Empty index waves are valid input: the call succeeds and still returns the joined paths.
    ASSERT_EQ(call_in(dir, p), kOk);
    for (const char* name : {"E", "K", "T"}) EXPECT_EQ(read_file(dir.file(name)), "") << name;
    EXPECT_EQ(host.handle_bytes(p.result()), "SKTE");
}

TEST(TifProgramS, RefusalsOfTheMarshallingLeaveNoFileAndNoHandle) {
    struct Case {
        const char* what;
        void (*change)(Numbers&);
        int32_t code;
    };
    // Each case spoils one number of an otherwise valid call, so the code can only come from that
    // change. The short wave leaves 2 second corners against 3 first ones, and 3e9 lies above the
    // int32 limit of 2147483647.
    const Case cases[] = {
        {"integer index waves", [](Numbers& n) { n.wave_type = 0x20; }, kIndexWaveType},
        {"a short second wave", [](Numbers& n) { n.corners2.pop_back(); }, kIndexWaveTooShort},
        {"m NaN", [](Numbers& n) { n.m = std::numeric_limits<double>::quiet_NaN(); }, kNumberNotInteger},
        {"first frame past int32", [](Numbers& n) { n.first = 3e9; }, kNumberNotInteger},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        testing_support::write_file(dir.file("S"), box_calls::test_stack());
        BoundHost host;
        Numbers n;
        c.change(n);
        CallBlock p = box_calls::error_block(host, "E", "S", "K", "T", n);
        const long allocations = live_allocations();
        std::string out;
        EXPECT_EQ(call_in(dir, p, &out), c.code);
        // Position 0 demands that the reason comes first in the output, so these refusals happen
        // before the scan has printed a word.
        EXPECT_EQ(out.rfind("\nstackcorr error " + std::to_string(c.code) + ": ", 0), 0u) << out;
        EXPECT_EQ(live_allocations(), allocations);
        EXPECT_EQ(p.result(), nullptr);
        EXPECT_EQ(host.live_handles().size(), 4u);  // the four input strings, untouched
        // Equality rather than a fixed number: whatever handles the plug-in made it must also have
        // disposed of, and with the inputs still alive it disposed of nothing else.
        EXPECT_EQ(host.ledger().created_by_plugin, host.ledger().disposed);
        for (const char* name : {"E", "K", "T"}) EXPECT_FALSE(std::filesystem::exists(dir.file(name))) << name;
    }
}

TEST(TifProgramS, APathOf1024BytesEndsTheCallWith2006) {
    TempDir dir;
    BoundHost host;
    // No stack file is written in this test, so the length of the error path has to settle the
    // call before the stack is needed.
    CallBlock p = box_calls::error_block(host, std::string(1024, 'e'), "S", "K", "T", Numbers{});
    EXPECT_EQ(call_in(dir, p), kPathTooLong);
    EXPECT_EQ(p.result(), nullptr);
    EXPECT_EQ(host.live_handles().size(), 4u);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The whole call as a user makes it: the boxcorr_err plug-in loaded by
// xophost in its own process.
TEST(TifProgramSThroughXophost, FilesTranscriptResultAndLedger) {
    TempDir dir;
    testing_support::write_file(dir.file("S"), box_calls::test_stack());
    // The numbers repeat the defaults of Numbers, which the direct call below uses. Change one and
    // the other must follow, or the file comparison fails.
    const auto r = testing_support::run_xophost({"--json", testing_support::plugin_path("boxcorr_err"), "tif_program_s",
                                                 "E", "S", "K", "T", "3", "38", "50.5", "2", "8", "3", "f64:0,9,0",
                                                 "f64:18,27,18"},
                                                dir.path().string());
    ASSERT_EQ(r.status, 0) << r.err;
    // 40 is the number of frames in the whole stack, which the scan counts, and not the 36 frames
    // that are analysed.
    EXPECT_EQ(r.out, box_calls::call_transcript(40, 3));
    const nlohmann::json j = r.last_json();
    EXPECT_EQ(j["code"], 0);
    EXPECT_EQ(j["result"], "SKTE");
    EXPECT_TRUE(j["faults"].empty());
    // The four path strings are disposed of and the result goes to the host, so nothing is left
    // behind.
    EXPECT_EQ(j["ledger"]["disposed"], 4);
    EXPECT_EQ(j["ledger"]["left_behind"], 0);
    EXPECT_EQ(j["ledger"]["handed_over"], 1);

    // The same bytes as the call made in this process.
    TempDir here;
    testing_support::write_file(here.file("S"), box_calls::test_stack());
    BoundHost host;
    CallBlock p = box_calls::error_block(host, "E", "S", "K", "T", Numbers{});
    ASSERT_EQ(call_in(here, p), kOk);
    host.take_over(p.result());
    for (const char* name : {"E", "K", "T"}) EXPECT_EQ(read_file(dir.file(name)), read_file(here.file(name))) << name;
    EXPECT_EQ(read_file(dir.file("T")).size(), 3u * 36 * 4);
    EXPECT_EQ(read_file(dir.file("K")).size(), 3u * 16 * 4);
}

TEST(TifProgramSThroughXophost, NoPairsAndARefusal) {
    TempDir dir;
    testing_support::write_file(dir.file("S"), box_calls::test_stack());
    const std::string plugin = testing_support::plugin_path("boxcorr_err");
    // Frames 1 to 40 take in the whole stack, and a bare f64: is a wave with no points. The
    // expected transcript therefore has the allocation messages but no lines for pairs.
    auto r = testing_support::run_xophost(
        {"--json", plugin, "tif_program_s", "E", "S", "K", "T", "1", "40", "0", "1", "4", "2", "f64:", "f64:"},
        dir.path().string());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, box_calls::call_transcript(40, 0));
    EXPECT_EQ(r.last_json()["result"], "SKTE");
    for (const char* name : {"E", "K", "T"}) EXPECT_EQ(read_file(dir.file(name)), "") << name;

    // L = 0: refused after the scan, with the trace file created and empty.
    std::filesystem::remove(dir.file("T"));
    // The files of the first call are removed so that they cannot pass for output of the refused
    // one.
    std::filesystem::remove(dir.file("K"));
    std::filesystem::remove(dir.file("E"));
    r = testing_support::run_xophost(
        {"--json", plugin, "tif_program_s", "E", "S", "K", "T", "1", "40", "0", "1", "4", "0", "f64:5", "f64:6"},
        dir.path().string());
    // The exit status only tells failure from success; the code itself, 9028, does not fit in the
    // eight bits of a status and is read from the JSON report.
    EXPECT_EQ(r.status, 1);
    // scan_transcript holds one allocation message where reader_transcript holds two: the refusal
    // falls after the FrameStack is allocated and before the FrameWindow is.
    EXPECT_EQ(r.out, box_calls::scan_transcript(40) + "\nstackcorr error 9028: the number of levels is 0; it must be 1 or more\n");
    const nlohmann::json j = r.last_json();
    EXPECT_EQ(j["code"], 9028);
    EXPECT_TRUE(j["faults"].empty());
    // The plug-in disposed of its own result string only.
    EXPECT_EQ(j["ledger"]["created_by_plugin"], 1);
    // The four inputs stay with the host after a refusal, and the ledger does not count them as
    // left behind.
    EXPECT_EQ(j["ledger"]["disposed"], 1);
    EXPECT_EQ(j["ledger"]["left_behind"], 0);
    EXPECT_EQ(read_file(dir.file("T")), "");
    // The refusal comes before the correlation file is created, while the trace file already
    // exists.
    EXPECT_FALSE(std::filesystem::exists(dir.file("K")));
}

// A stack written by tifffile (60000 in every sample of 2 x 2 x 300 frames):
// the whole box of 240000 a frame, whose float sums round; both files match
// the independent reference for that trace bit for bit, in both modes.
TEST(TifProgramS, AStackWrittenByTifffileMatchesTheIndependentReference) {
    const auto& ref = testing_support::multi_tau_reference("flat_240000");
    TempDir dir;
    BoundHost host;
    Numbers n;
    // A side of 2 at corner 0 covers the whole 2 x 2 frame, so each of the 300 trace values is 4 *
    // 60000 = 240000. That no longer fits in 16 bits but does in the 32-bit trace. Both corners
    // are 0, so the box is correlated with itself.
    n.first = 1, n.last = 300, n.background = 0, n.s = 2, n.m = 8, n.L = 3;
    n.corners1 = {0};
    n.corners2 = {0};
    const std::string stack = testing_support::data_file("stack16_2x2x300_60000.tif");
    CallBlock p = box_calls::error_block(host, dir.file("e"), stack, dir.file("k"), dir.file("t"), n);
    ASSERT_EQ(call_in(dir, p), kOk);
    host.take_over(p.result());
    EXPECT_EQ(read_file(dir.file("t")), box_calls::bytes_of(std::vector<int32_t>(300, 240000)));
    EXPECT_EQ(read_file(dir.file("k")), box_calls::bytes_of(ref.g_error_mode));
    // Only the length is compared here, at 4 bytes a slot.
    EXPECT_EQ(read_file(dir.file("e")).size(), ref.err.size() * 4);  // NaN signs are the platform's

    // The second call reuses the host and the same numbers but writes to kx and tx, so the files
    // of the first call stay as they are. This block has no error path, and the result is compared
    // with the reference's exact values instead of those of the error mode.
    CallBlock q = box_calls::exact_block(host, stack, dir.file("kx"), dir.file("tx"), n);
    testing::internal::CaptureStdout();
    ASSERT_EQ(tif_program(q.data()), kOk);
    testing::internal::GetCapturedStdout();
    host.take_over(q.result());
    EXPECT_EQ(read_file(dir.file("kx")), box_calls::bytes_of(ref.g_exact));
}
