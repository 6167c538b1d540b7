/*
 * Runs tif_program on small TIFF stacks and checks the correlation and trace files it leaves on
 * disk. The first two tests call it in process through a call block bound to a test host, which
 * also lets them check the handles; the last goes through the xophost executable and reads its
 * JSON report. tif_program_s serves as the reference: given the same numbers, both must write
 * identical trace files.
 */
#include "boxcorr/tif_program.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "boxcorr/tif_program_s.h"
#include "core/report/result_codes.h"
#include "tests/support/box_calls.h"
#include "tests/support/test_support.h"
#include "tests/support/tiff_builder.h"
#include "tests/support/xophost_run.h"

using namespace xop;
namespace box_calls = testing_support::box_calls;
using box_calls::Numbers;
using testing_support::BoundHost;
using testing_support::CallBlock;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

// Swallows what the call prints and hands back only its code. The capture must end before the
// return, since gtest allows one stdout capture at a time.
template <class Params, class F>
int32_t quietly(F f, Params& p) {
    testing::internal::CaptureStdout();
    const int32_t code = f(p.data());
    testing::internal::GetCapturedStdout();
    return code;
}

}  // namespace

TEST(TifProgram, WritesTheSameTracesAsTifProgramSAndExactCorrelations) {
    TempDir dir;
    const std::string stack = dir.file("stack.tif");
    testing_support::write_file(stack, box_calls::test_stack());
    BoundHost host;
    const Numbers n;
    CallBlock p = box_calls::exact_block(host, stack, dir.file("corr.bin"), dir.file("trace.bin"), n);
    ASSERT_EQ(quietly(tif_program, p), kOk);
    // The result is the three paths joined with no separator: stack, correlation file, trace file.
    EXPECT_EQ(host.handle_bytes(p.result()), stack + dir.file("corr.bin") + dir.file("trace.bin"));
    host.take_over(p.result());
    EXPECT_TRUE(host.live_handles().empty());
    EXPECT_EQ(host.ledger().disposed, 3);
    // Three box pairs, 16 correlation values a pair, 4 bytes a float: 192 bytes.
    EXPECT_EQ(std::filesystem::file_size(dir.file("corr.bin")), 3u * 16 * 4);

    // The outputs get names of their own, so the traces of the first run are still there to
    // compare.
    CallBlock ps = box_calls::error_block(host, dir.file("err.bin"), stack, dir.file("corr_s.bin"),
                                                  dir.file("trace_s.bin"), n);
    ASSERT_EQ(quietly(tif_program_s, ps), kOk);
    host.take_over(ps.result());
    EXPECT_EQ(read_file(dir.file("trace.bin")), read_file(dir.file("trace_s.bin")));
    EXPECT_EQ(read_file(dir.file("trace.bin")).size(), 3u * 36 * 4);
}

TEST(TifProgram, AFlatStackCorrelatesToOneAndNoPairsGiveEmptyFiles) {
    TempDir dir;
    const std::string stack = dir.file("flat.tif");
    // 32 frames of 4 x 4 pixels, all 7 and so above the background of 6: the traces are constant,
    // and their normalised correlation is 1 at every lag.
    testing_support::write_file(stack, testing_support::tiff_stack(4, 4, 16, std::vector<std::vector<uint16_t>>(32, std::vector<uint16_t>(16, 7))));
    BoundHost host;
    Numbers n;
    n.first = 1, n.last = 32, n.background = 6, n.s = 1, n.m = 8, n.L = 3;
    n.corners1 = {5};
    n.corners2 = {10};
    CallBlock p = box_calls::exact_block(host, stack, dir.file("corr.bin"), dir.file("trace.bin"), n);
    ASSERT_EQ(quietly(tif_program, p), kOk);
    const std::string bytes = read_file(dir.file("corr.bin"));
    // A file of the wrong length gives a vector of the wrong size, so the comparison below checks
    // the count of 16 too.
    std::vector<float> g(bytes.size() / 4);
    std::memcpy(g.data(), bytes.data(), bytes.size());
    EXPECT_EQ(g, std::vector<float>(16, 1.0f));

    n.corners1.clear();
    n.corners2.clear();
    CallBlock empty = box_calls::exact_block(host, stack, dir.file("corr0.bin"), dir.file("trace0.bin"), n);
    ASSERT_EQ(quietly(tif_program, empty), kOk);
    EXPECT_EQ(read_file(dir.file("corr0.bin")), "");
    EXPECT_EQ(read_file(dir.file("trace0.bin")), "");
}

TEST(TifProgramThroughXophost, TheTraceFileEqualsThatOfBoxcorrErr) {
    TempDir dir;
    testing_support::write_file(dir.file("S"), box_calls::test_stack());
    // Frames 3 to 38 make 38 - 3 + 1 = 36 trace values a pair; each corner list holds three
    // entries, one a pair.
    const std::vector<std::string> numbers = {"3", "38", "50.5", "2", "8", "3", "f64:0,9,0", "f64:18,27,18"};
    std::vector<std::string> exact = {"--json", testing_support::plugin_path("boxcorr"), "tif_program", "S", "K", "T"};
    exact.insert(exact.end(), numbers.begin(), numbers.end());
    // The run takes the directory as its argument, so the bare names S, K and T refer to files in
    // it and the joined result is just "SKT".
    const auto r = testing_support::run_xophost(exact, dir.path().string());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, box_calls::call_transcript(40, 3));
    const nlohmann::json j = r.last_json();
    EXPECT_EQ(j["result"], "SKT");
    EXPECT_TRUE(j["faults"].empty());
    EXPECT_EQ(j["ledger"]["disposed"], 3);
    EXPECT_EQ(j["ledger"]["left_behind"], 0);
    EXPECT_EQ(read_file(dir.file("K")).size(), 3u * 16 * 4);

    // tif_program_s takes one more path, E, ahead of the stack; the numbers after the paths are
    // the same.
    std::vector<std::string> with_error = {"--json", testing_support::plugin_path("boxcorr_err"), "tif_program_s",
                                           "E", "S", "K2", "T2"};
    with_error.insert(with_error.end(), numbers.begin(), numbers.end());
    ASSERT_EQ(testing_support::run_xophost(with_error, dir.path().string()).status, 0);
    EXPECT_EQ(read_file(dir.file("T")), read_file(dir.file("T2")));
    EXPECT_EQ(read_file(dir.file("T")).size(), 3u * 36 * 4);
}
