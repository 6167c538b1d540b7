// Stacks as users bring them, through every function: the kinds the reader
// would misread are refused with their codes and nothing left behind,
// big-endian stacks give the bytes of their little-endian twins, a background
// above the samples clamps, and an output that names a recording is refused
// before it is touched.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/report/result_codes.h"
#include "core/system/call_memory.h"
#include "tests/support/analysis_calls.h"
#include "tests/support/test_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// A call of `f` on `stack` (copied into `dir`), frames 1..2, one pair of
// pixels 0 and 1 or one region of each, m 2, L 2, every output in `dir`.
CallInputs small_call(const TempDir& dir, const std::string& stack) {
    CallInputs in;
    in.stack = dir.file("stack.tif");
    fs::copy_file(stack, in.stack);
    in.correlation = dir.file("corr.bin");
    in.trace = dir.file("trace.bin");
    in.error = dir.file("err.bin");
    in.mean = dir.file("mean.txt");
    in.first = 1;
    in.last = 2;
    in.side = 1;
    in.m = 2;
    in.levels = 2;
    in.a.values = {0, 1};
    in.b.values = {1, 2};
    return in;
}

struct CallRun {
    CallOutcome outcome;
    std::string out;
};

CallRun run(Function f, const CallInputs& in) {
    BoundHost host;
    testing::internal::CaptureStdout();
    CallRun r{run_call(host, f, in), {}};
    r.out = testing::internal::GetCapturedStdout();
    if (r.outcome.code == 0 && f != Function::all_tif_corr) host.take_over(r.outcome.result);
    return r;
}

// The outputs a call wrote, by name.
std::vector<std::pair<std::string, std::string>> outputs(const TempDir& dir) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const char* name : {"corr.bin", "trace.bin", "err.bin", "mean.txt", "array.txt", "array1.txt"}) {
        if (fs::exists(dir.file(name))) files.emplace_back(name, read_file(dir.file(name)));
    }
    return files;
}

}  // namespace

TEST(StackFormats, WhatTheReaderWouldMisreadIsRefusedByEveryFunction) {
    struct Kind {
        const char* file;  // tests/data, written by tifffile or tiffcp
        int32_t code;
    };
    const Kind kinds[] = {
        {"refused_lzw.tif", xop::kTiffCompressed},      {"refused_packbits.tif", xop::kTiffCompressed},
        {"refused_float32.tif", xop::kTiffSampleFormat}, {"refused_int16.tif", xop::kTiffSampleFormat},
        {"refused_uint32.tif", xop::kTiffBitsPerSample}, {"refused_rgb.tif", xop::kTiffSamplesPerPixel},
        {"refused_bigtiff.tif", xop::kTiffBigTiff},
        {"refused_imagej_hyperstack.tif", xop::kTiffHyperstack}, {"refused_ome_hyperstack.tif", xop::kTiffHyperstack},
    };
    for (const Kind& k : kinds) {
        for (Function f : all_functions()) {
            SCOPED_TRACE(std::string(k.file) + " / " + function_name(f));
            TempDir dir;
            const CallInputs in = small_call(dir, data_file(k.file));
            const long allocations = xop::live_allocations();
            const int fds = open_fd_count();
            const CallRun r = run(f, in);
            EXPECT_EQ(r.outcome.code, k.code) << r.out;
            printed_its_reason(r.out, r.outcome.code);
            EXPECT_EQ(xop::live_allocations(), allocations);
            EXPECT_EQ(open_fd_count(), fds);
            EXPECT_FALSE(fs::exists(in.correlation));
            EXPECT_FALSE(fs::exists(in.mean));
        }
    }
}

TEST(StackFormats, BigEndianStacksGiveTheBytesOfTheirLittleEndianTwins) {
    for (auto [little, big] : {std::pair{"stack8_5x3x4.tif", "stack8_5x3x4_be.tif"},
                               std::pair{"stack16_5x3x4.tif", "stack16_5x3x4_be.tif"}}) {
        for (Function f : all_functions()) {
            SCOPED_TRACE(std::string(big) + " / " + function_name(f));
            TempDir a, b;
            CallInputs in_a = small_call(a, data_file(little)), in_b = small_call(b, data_file(big));
            in_a.last = in_b.last = 4;
            in_a.background = in_b.background = 2.5;
            const CallRun ra = run(f, in_a), rb = run(f, in_b);
            ASSERT_EQ(ra.outcome.code, 0) << ra.out;
            ASSERT_EQ(rb.outcome.code, 0) << rb.out;
            EXPECT_EQ(outputs(b), outputs(a));
            EXPECT_FALSE(outputs(a).empty());
            if (f == Function::all_tif_corr) {
                EXPECT_EQ(ra.outcome.number, rb.outcome.number);
            }
        }
    }
}

// stack16_5x3x4.tif holds 65535 - 1021 (15 k + i): with a background of
// 60000, the samples below it give 0, where they used to wrap to 65536 less
// the difference.
TEST(StackFormats, ABackgroundAboveTheSamplesGivesZeroNotAWrappedValue) {
    TempDir dir;
    CallInputs in = small_call(dir, data_file("stack16_5x3x4.tif"));
    in.last = 4;
    in.background = 60000;
    in.a.values = {0};
    in.b.values = {7};  // 65535 - 1021 (15 k + 7): 58388 in frame 1, below the background
    ASSERT_EQ(run(Function::tif_program, in).outcome.code, 0);
    const std::string trace = read_file(in.trace);
    ASSERT_EQ(trace.size(), 16u);
    EXPECT_EQ(trace, std::string(16, '\0'));
    in.b.values = {0};  // 65535 in frame 1: 5535; later frames below
    ASSERT_EQ(run(Function::tif_program, in).outcome.code, 0);
    const std::vector<int32_t> want = {5535, 0, 0, 0};
    EXPECT_EQ(read_file(in.trace), std::string(reinterpret_cast<const char*>(want.data()), 16));
}

// tif_program_s takes its error file first: a user who passes a stack there
// gets a refusal, and the stack stays as it was.
TEST(StackFormats, AnOutputThatNamesATiffFileIsRefusedBeforeAnyFileIsCreated) {
    for (Function f : all_functions()) {
        SCOPED_TRACE(function_name(f));
        TempDir dir;
        CallInputs in = small_call(dir, data_file("stack16_5x3x4.tif"));
        const std::string recording = dir.file("recording.tif");
        fs::copy_file(data_file("stack8_5x3x4_be.tif"), recording);
        const std::string before = read_file(recording);
        (f == Function::tif_program_s ? in.error : f == Function::all_tif_corr ? in.mean : in.correlation) = recording;
        const CallRun r = run(f, in);
        EXPECT_EQ(r.outcome.code, xop::kOutputIsTiff) << r.out;
        EXPECT_EQ(read_file(recording), before);
        EXPECT_FALSE(fs::exists(in.trace));
    }
}
