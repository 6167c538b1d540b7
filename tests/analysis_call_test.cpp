/*
 * Tests the checks that stand between a call's parameters and its files: output paths against the
 * stack and each other, frame ranges, boxes and pixel regions, then the creating and writing of
 * output files. The checks are called directly, with no plug-in loaded, and are judged by the
 * result code they return. Calls that are expected to refuse go through a helper that swallows
 * what they print. The path and file tests work on real files, because links and full devices
 * cannot be imitated with names alone.
 */
#include "core/call/analysis_call.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "core/report/result_codes.h"
#include "tests/support/test_support.h"

using namespace xop;
using testing_support::TempDir;

namespace {

// Runs f with standard output captured and passes its code on. GetCapturedStdout ends the capture,
// so it must be called even though its text is dropped.
int32_t quietly(const std::function<int32_t()>& f) {
    testing::internal::CaptureStdout();
    int32_t code = f();
    testing::internal::GetCapturedStdout();
    return code;
}

}  // namespace

TEST(CheckOutputPaths, RefusesAnOutputThatNamesTheStackOrAnotherOutput) {
    TempDir dir;
    const std::string stack = dir.file("stack.tif");
    testing_support::write_file(stack, "II*");
    // A hard link is the same file under an unrelated name, so comparing path text cannot reveal
    // the clash.
    std::filesystem::create_hard_link(stack, dir.file("link.tif"));
    std::filesystem::create_directory(dir.path() / "sub");
    const std::string other_spelling = (dir.path() / "sub" / ".." / "stack.tif").string();
    struct Case {
        std::vector<std::string> outputs;
        int32_t code;
    };
    // The clashes cover the same path, another spelling, a hard link, two spellings of an output
    // that does not exist yet, and two equal names in a folder that does not exist, where the file
    // system has nothing to look up.
    for (const Case& c : {Case{{dir.file("a.bin"), dir.file("b.bin")}, kOk},
                          Case{{dir.file("a.bin"), stack}, kOutputPathClash},
                          Case{{other_spelling}, kOutputPathClash},
                          Case{{dir.file("link.tif")}, kOutputPathClash},
                          Case{{dir.file("a.bin"), (dir.path() / "sub" / ".." / "a.bin").string()}, kOutputPathClash},
                          Case{{dir.file("x/none.bin"), dir.file("x/none.bin")}, kOutputPathClash}}) {
        std::vector<const char*> p;
        for (const auto& s : c.outputs) p.push_back(s.c_str());
        int32_t code = quietly([&] {
            // The outputs are passed as a braced list, whose length is fixed when compiled, so one
            // and two outputs need separate calls.
            return p.size() == 1 ? check_output_paths(stack.c_str(), {p[0]}) : check_output_paths(stack.c_str(), {p[0], p[1]});
        });
        EXPECT_EQ(code, c.code) << c.outputs[0];
    }
    EXPECT_TRUE(std::filesystem::exists(stack));
}

TEST(ParameterChecks, FrameRangesBoxesAndRegions) {
    // Ranges are 1-based and include both ends: 1..5 is the whole stack of 5 and 3..3 a single
    // frame.
    EXPECT_EQ(check_frame_range(1, 5, 5), kOk);
    EXPECT_EQ(check_frame_range(3, 3, 5), kOk);
    for (const auto& range : {std::pair{0, 3}, std::pair{4, 3}, std::pair{1, 6}, std::pair{-2, 1}}) {
        EXPECT_EQ(quietly([&] { return check_frame_range(range.first, range.second, 5); }), kFrameRangeInvalid)
            << range.first << ".." << range.second;
    }
    // A 10 x 4 frame: the 2 x 2 box at 8 fits (pixels 8, 9, 18, 19); at 9 its
    // columns pass the right edge, at 29 its last pixel is 40, outside.
    const std::vector<int32_t> fits = {0, 8, 18, 28};
    EXPECT_EQ(check_boxes(fits, 2, 10, 4, 9), kOk);
    // The bad corner comes second, so checking only the first entry would not pass. At INT32_MAX,
    // adding the box's offsets in 32 bits would overflow.
    for (int32_t corner : {-1, 9, 19, 29, 39, INT32_MAX}) {
        const std::vector<int32_t> c = {0, corner};
        EXPECT_EQ(quietly([&] { return check_boxes(c, 2, 10, 4, 9); }), kBoxOutsideFrame) << corner;
    }
    const std::vector<int32_t> anything = {-5, INT32_MAX};
    EXPECT_EQ(check_boxes(anything, 0, 10, 4, 9), kOk);  // no pixel selected
    // 39 is the last of the 40 pixels, and listing it twice is allowed; 40 is the first outside.
    const std::vector<int32_t> region = {0, 39, 39};
    EXPECT_EQ(check_region(region, 10, 4, 9), kOk);
    const std::vector<int32_t> outside = {0, 40};
    EXPECT_EQ(quietly([&] { return check_region(outside, 10, 4, 10); }), kPixelOutsideImage);
}

TEST(OutputFiles, AnUncreatableFileAndAFullDiskAreReported) {
    CallFile f;
    EXPECT_EQ(quietly([&] { return create_output(f, "/nonexistent-dir/x.bin", "trace file"); }), kOutputOpenFailed);
    if (std::filesystem::exists("/dev/full")) {
        ASSERT_EQ(create_output(f, "/dev/full", "trace file"), kOk);
        std::vector<char> record(1 << 16, 'x');
        int32_t code = quietly([&] {
            // Writes to /dev/full fail for lack of space, but buffering may delay the failure
            // until the file is closed, so the first code that is not kOk counts.
            int32_t c = write_record(f, record.data(), record.size(), static_cast<int64_t>(record.size()), "trace file");
            return c != kOk ? c : close_output(f, "trace file");
        });
        EXPECT_EQ(code, kOutputWriteFailed);
    }
}
