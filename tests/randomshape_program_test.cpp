/*
 * Runs randomshape_program on small generated TIFF stacks and checks its code, printed text,
 * result string and the two binary files it writes. Most tests build a RegionCall, write the stack
 * to its path and call run(), which starts xophost as a separate process and applies the ledger
 * checks that hold for any outcome; the test then reads the trace and correlation files back. The
 * stack has to be written before run(). One test calls the function in this process instead, where
 * its memory can be counted.
 */
#include "regioncorr/randomshape_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/report/result_codes.h"
#include "core/system/call_memory.h"
#include "tests/support/analysis_calls.h"
#include "tests/support/test_support.h"
#include "tests/support/tiff_builder.h"
#include "tests/support/xophost_run.h"

using namespace xop;
using testing_support::BoundHost;
using testing_support::TempDir;
using testing_support::tiff_stack;

namespace {

// samples is width times height, so a 4 x 4 image needs 16.
std::vector<std::vector<uint16_t>> constant_frames(int count, int samples, uint16_t value) {
    return std::vector<std::vector<uint16_t>>(static_cast<std::size_t>(count), std::vector<uint16_t>(static_cast<std::size_t>(samples), value));
}

// Reads the bytes as 32-bit integers in the machine's own order, 400 bytes giving 100 entries. A
// remainder of fewer than 4 bytes is dropped, so a size check on the result does not notice it.
std::vector<int32_t> ints(const std::string& bytes) {
    std::vector<int32_t> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

std::vector<float> floats(const std::string& bytes) {
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

// 17 significant digits bring a double back unchanged from its text. NaN is spelled out because
// printf may write it with a sign on some platforms.
std::string number(double v) {
    if (std::isnan(v)) return "nan";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// The two lines the window's allocation prints and the lines of the call
// itself, from the window on.
constexpr const char* kTail =
    "\nSucessfully allocated the rows of the array\n the entire array is allocated"
    "\nCompleted the declarationa\nb\nkkk\n";

// The whole transcript of a successful call on a little-endian stack of
// `counter` frames: the reader's header lines and frame count, the
// FrameStack's and the window's allocation messages, then the call's own.
std::string transcript(int counter) {
    const std::string allocated = "\nSucessfully allocated the rows of the array\n the entire array is allocated";
    return "byteorder = 0x4949\nbyteorder: 18761\nLITTLE endian\nmagic_number: 42\nmagic_number: 42\n"
           "\nThe value of counter = " + std::to_string(counter) + allocated + allocated +
           "\nCompleted the declarationa\nb\nkkk\n";
}

// The size test comes first because the subtraction is unsigned and would wrap for a text shorter
// than the tail.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// One whole call of randomshape_program through xophost, as a user makes it,
// with the host's checks of the handle ledger that every call must pass.
struct RegionCall {
    // Must stay the first member: the paths below are built from it, and the constructor writes
    // the wave files into it.
    TempDir dir;
    std::string stack = dir.file("stack.tif");
    std::string corr = dir.file("corr.bin");
    std::string trace = dir.file("trace.bin");
    std::string first, last, background, m, levels;
    std::string wave_a, wave_b;
    testing_support::XophostOutcome r;
    nlohmann::json report;

    // The numbers become command-line text here, so a change to the paths before run() still takes
    // effect, but a change to a number has to be made in its text. type_a lets a test hand over
    // wave A with a type that the function refuses.
    RegionCall(double first_, double last_, double background_, double m_, double levels_, const std::vector<double>& a,
               const std::vector<double>& b, const std::string& type_a = "f64")
        : first(number(first_)), last(number(last_)), background(number(background_)), m(number(m_)),
          levels(number(levels_)), wave_a(wave(type_a, a, "a.txt")), wave_b(wave("f64", b, "b.txt")) {}

    std::string wave(const std::string& type, const std::vector<double>& values, const std::string& name) const {
        // An empty wave is the type and a colon with no file name, so no file is written for it.
        if (values.empty()) return type + ":";
        std::string text;
        for (double v : values) text += number(v) + "\n";
        testing_support::write_file(dir.file(name), text);
        return type + ":" + dir.file(name);
    }
    int32_t run() {
        r = testing_support::run_xophost({"--json", testing_support::plugin_path("regioncorr"), "randomshape_program",
                                          stack, corr, trace, first, last, background, m, levels, wave_a, wave_b});
        // The program's own printing shares the output with the report, so the JSON is taken from
        // the last of it.
        report = r.last_json();
        const int32_t code = report["code"];
        EXPECT_TRUE(report["faults"].empty()) << r.err;
        const nlohmann::json& l = report["ledger"];
        EXPECT_EQ(l["left_behind"], 0) << r.err;
        EXPECT_EQ(l["disposed_twice"], 0) << r.err;
        EXPECT_EQ(l["invalid_uses"], 0) << r.err;
        // Success: the three inputs disposed of. Failure: only what the
        // plug-in made itself (the result string), the inputs left alone.
        EXPECT_EQ(l["disposed"], code == kOk ? 3 : static_cast<int>(l["created_by_plugin"])) << r.err;
        // Only a successful call hands a handle to the host, the result string.
        EXPECT_EQ(l["handed_over"], code == kOk ? 1 : 0) << r.err;
        if (code == kOk) {
            // The process status only tells success from failure; the exact code is in the report.
            EXPECT_EQ(r.status, 0) << r.err;
            // The result is the three paths joined with nothing between them.
            EXPECT_EQ(report["result"], stack + corr + trace);
            // Only the end is compared, because the earlier lines hold the frame count, which this
            // struct does not know. Tests that know it compare the whole transcript.
            EXPECT_TRUE(ends_with(r.out, kTail)) << r.out;
        } else {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_TRUE(report["result"].is_null());
            // The one-line reason (none for 2006 and 1).
            testing_support::printed_its_reason(r.out, code);
        }
        return code;
    }
    std::vector<int32_t> trace_values() const { return ints(testing_support::read_file(trace)); }
    std::vector<float> corr_values() const { return floats(testing_support::read_file(corr)); }
};

}  // namespace

TEST(RandomshapeProgram, InProcessCallHandsOverItsResultAndReleasesEverything) {
    // The same call as FourPixelsOfConstantCounts below, called directly on a
    // host in this process, where the call's own memory can be counted.
    BoundHost host;
    TempDir dir;
    const std::string stack = dir.file("stack.tif"), corr = dir.file("corr.bin"), trace = dir.file("trace.bin");
    testing_support::write_file(stack, tiff_stack(4, 4, 16, constant_frames(100, 16, 1000)));
    testing_support::CallInputs in;
    in.stack = stack;
    in.correlation = corr;
    in.trace = trace;
    in.first = 1;
    in.last = 100;
    in.background = 0;
    // The correlation file then holds 32 values. The sizes expected in these tests all fit m + 8 x
    // (L - 1): 16 + 16 here, 4 + 8 = 12 and 5 + 8 = 13 further down, and just m when L is 1.
    in.m = 16;
    in.levels = 3;
    // In a 4 x 4 image these indices are the top left 2 x 2 square, so each trace entry is 4 x
    // 1000 = 4000.
    in.a = {2, {0, 1, 4, 5}};
    in.b = {4, {0, 1, 4, 5}};
    testing_support::CallBlock p = testing_support::make_block(host, kRandomshapeProgram.params, in);
    // Taken after the block and its inputs are built, so any difference afterwards belongs to the
    // call alone.
    const long before = live_allocations();
    testing::internal::CaptureStdout();
    const int32_t code = randomshape_program(p.data());
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(code, kOk) << out;
    EXPECT_EQ(live_allocations(), before);
    // Both path strings and the stack string are gone, which leaves the result as the one live
    // handle.
    EXPECT_EQ(host.live_handles(), std::vector<Handle>{p.result()});
    EXPECT_EQ(host.handle_bytes(p.result()), stack + corr + trace);
    EXPECT_EQ(host.ledger().disposed, 3);
    EXPECT_EQ(host.ledger().disposed_twice, 0);
    EXPECT_EQ(host.ledger().invalid_uses, 0);
    EXPECT_EQ(out, transcript(100));
    EXPECT_EQ(ints(testing_support::read_file(trace)), std::vector<int32_t>(100, 4000));
    // A trace that does not vary has a normalised correlation of exactly 1 at each lag.
    EXPECT_EQ(floats(testing_support::read_file(corr)), std::vector<float>(32, 1.0f));
}

TEST(RandomshapeProgram, FourPixelsOfConstantCountsCorrelateToOne) {
    RegionCall c(1, 100, 0, 16, 3, {0, 1, 4, 5}, {0, 1, 4, 5});
    testing_support::write_file(c.stack, tiff_stack(4, 4, 16, constant_frames(100, 16, 1000)));
    ASSERT_EQ(c.run(), kOk) << c.r.out << c.r.err;
    // Compares the output from its first line, where run() looks at the tail alone.
    EXPECT_EQ(c.r.out, transcript(100));
    EXPECT_EQ(c.trace_values(), std::vector<int32_t>(100, 4000));
    EXPECT_EQ(c.corr_values(), std::vector<float>(32, 1.0f));
}

TEST(RandomshapeProgram, RegionsAreListSums) {
    // Frame F (from 1) holds 10 F + i at pixel i of a 3 x 2 image; frames
    // 2..5 (first 2.9, last 5.5), background 0.5: pixel i gives 10 F + i - 1.
    std::vector<std::vector<uint16_t>> frames;
    // Different tens for each frame and different units for each pixel make a wrong frame or a
    // wrong pixel visible in the sum.
    for (int f = 1; f <= 6; ++f) {
        std::vector<uint16_t> s;
        for (int i = 0; i < 6; ++i) s.push_back(static_cast<uint16_t>(10 * f + i));
        frames.push_back(s);
    }
    struct Case {
        std::vector<double> b;
        // The trace file holds the sums over the second wave; wave A stays at pixel 1 and does not
        // show in it.
        std::vector<int32_t> trace;
    };
    for (const Case& k : {
             // Frame 2 holds 22 at pixel 2; less 0.5 that is 21.5, kept as 21. The fraction is
             // dropped for each pixel before summing: listing pixel 2 twice gives 21 + 21 = 42,
             // where 2 x 21.5 would give 43. Pixels 0, 5 and 3 give 19 + 24 + 22 = 65.
             Case{{2}, {21, 31, 41, 51}},
             Case{{2, 2}, {42, 62, 82, 102}},              // a pixel listed twice counts twice
             Case{{0, 5.7, 3.2}, {65, 95, 125, 155}},      // its own length, indices truncated
         }) {
        RegionCall c(2.9, 5.5, 0.5, 2.7, 1.2, {1}, k.b);  // m 2, L 1
        testing_support::write_file(c.stack, tiff_stack(3, 2, 16, frames));
        ASSERT_EQ(c.run(), kOk) << c.r.out << c.r.err;
        EXPECT_EQ(c.trace_values(), k.trace);
        EXPECT_EQ(c.corr_values().size(), 2u);
    }
}

TEST(RandomshapeProgram, EmptyWaveGivesNaN) {
    // Region A sums to 0 in each frame, so the normalisation divides 0 by 0. Region B is still
    // summed, and the trace file shows its sevens.
    RegionCall c(1, 8, 0, 4, 2, {}, {3});
    testing_support::write_file(c.stack, tiff_stack(2, 2, 16, constant_frames(8, 4, 7)));
    ASSERT_EQ(c.run(), kOk) << c.r.out << c.r.err;
    EXPECT_EQ(c.trace_values(), std::vector<int32_t>(8, 7));
    const std::vector<float> g = c.corr_values();
    ASSERT_EQ(g.size(), 12u);
    for (float v : g) EXPECT_TRUE(std::isnan(v));
}

TEST(RandomshapeProgram, SingleFrame) {
    // One frame leaves only lag 0, where 1000 x 1000 is divided by itself.
    RegionCall c(1, 1, 0, 1, 1, {0}, {0});
    testing_support::write_file(c.stack, tiff_stack(1, 1, 16, constant_frames(1, 1, 1000)));
    ASSERT_EQ(c.run(), kOk) << c.r.out << c.r.err;
    EXPECT_EQ(c.trace_values(), std::vector<int32_t>{1000});
    EXPECT_EQ(c.corr_values(), std::vector<float>{1.0f});
}

TEST(RandomshapeProgram, TraceEntriesPast2To32AreWrittenAsTheirLow32Bits) {
    // Pixel 0 at 65535 listed 65540 times: 65540 x 65535 = 2^32 + 196604.
    RegionCall c(1, 2, 0, 1, 1, {0}, std::vector<double>(65540, 0.0));
    // 65535 is the largest 16-bit sample. Both frames hold it, so both entries lose the same 2^32.
    testing_support::write_file(c.stack, tiff_stack(1, 1, 16, constant_frames(2, 1, 65535)));
    ASSERT_EQ(c.run(), kOk) << c.r.out << c.r.err;
    EXPECT_EQ(c.trace_values(), (std::vector<int32_t>{196604, 196604}));
}

TEST(RandomshapeProgram, PathTooLongOnTheSecondPathCreatesNeitherFile) {
    RegionCall c(1, 1, 0, 1, 1, {0}, {0});
    testing_support::write_file(c.stack, tiff_stack(1, 1, 16, constant_frames(1, 1, 1)));
    const std::string trace = c.trace;
    // Replaces only the correlation path, so the trace path remains usable and its file would
    // exist if it were created before both lengths had been checked.
    c.corr = std::string(1024, 'x');
    EXPECT_EQ(c.run(), kPathTooLong);
    EXPECT_FALSE(std::filesystem::exists(trace));
}

TEST(RandomshapeProgram, RefusesParametersOutsideTheDataModel) {
    struct Case {
        const char* what;
        double first, last, m, levels;
        std::vector<double> a, b;
        const char* type_a;
        int32_t code;
    };
    for (const Case& k : {
             // The cases start from valid values and spoil one thing. The stack is 2 x 2 with 3
             // frames, so pixels 0 to 3 and frames 1 to 3 exist, and 4 is the first bad value for
             // either. An m of 0.9 truncates to 0.
             Case{"pixel outside A", 1, 2, 1, 1, {4}, {0}, "f64", kPixelOutsideImage},
             Case{"pixel outside B", 1, 2, 1, 1, {0}, {-1}, "f64", kPixelOutsideImage},
             Case{"m below 1", 1, 2, 0.9, 1, {0}, {0}, "f64", kLagCountInvalid},
             Case{"L below 1", 1, 2, 1, 0, {0}, {0}, "f64", kLevelCountInvalid},
             Case{"first 0", 0, 2, 1, 1, {0}, {0}, "f64", kFrameRangeInvalid},
             Case{"last past the stack", 1, 4, 1, 1, {0}, {0}, "f64", kFrameRangeInvalid},
             Case{"last before first", 2, 1, 1, 1, {0}, {0}, "f64", kFrameRangeInvalid},
             Case{"m not a number", 1, 2, NAN, 1, {0}, {0}, "f64", kNumberNotInteger},
             Case{"integer wave", 1, 2, 1, 1, {0}, {0}, "type3", kIndexWaveType},
         }) {
        RegionCall c(k.first, k.last, 0, k.m, k.levels, k.a, k.b, k.type_a);
        testing_support::write_file(c.stack, tiff_stack(2, 2, 16, constant_frames(3, 4, 9)));
        EXPECT_EQ(c.run(), k.code) << k.what << c.r.out;
        // The parameter checks come before the correlation file is created;
        // a trace file created before them is closed and stays empty.
        EXPECT_FALSE(std::filesystem::exists(c.corr)) << k.what;
        // Whether the trace file exists depends on how far the call got, so only its size is
        // checked, and only when it is there.
        if (std::filesystem::exists(c.trace)) {
            EXPECT_EQ(std::filesystem::file_size(c.trace), 0u) << k.what;
        }
    }
}

TEST(RandomshapeProgram, TooFewFramesForTheLagsStoreNaN) {
    // Three frames give lags 0, 1 and 2 three, two and one pairs. Lags 3 and 4 have none, and the
    // eight slots of the second level come out as NaN too, which makes ten of the 13 values. The
    // call still succeeds: a short stack is not an error.
    RegionCall c(1, 3, 0, 5, 2, {0}, {1});
    testing_support::write_file(c.stack, tiff_stack(2, 1, 16, {{1, 2}, {3, 4}, {5, 6}}));
    ASSERT_EQ(c.run(), kOk) << c.r.out << c.r.err;
    const std::vector<float> g = c.corr_values();
    ASSERT_EQ(g.size(), 13u);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_FALSE(std::isnan(g[k]));
    for (std::size_t k = 3; k < 13; ++k) EXPECT_TRUE(std::isnan(g[k])) << k;
}
