#include "regioncorr/randomshape_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/call_memory.h"
#include "core/result_codes.h"
#include "tests/support/test_support.h"

using namespace xop;
using testing_support::BoundHost;
using testing_support::TempDir;

namespace {

// A little-endian stack of 16-bit frames, one strip per frame.
std::string tiff_stack(int width, int height, const std::vector<std::vector<uint16_t>>& frames) {
    using testing_support::put_u16;
    using testing_support::put_u32;
    std::string s = "II";
    put_u16(s, 42);
    put_u32(s, 8);
    const uint32_t strip_bytes = static_cast<uint32_t>(width * height * 2);
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const uint32_t ifd = static_cast<uint32_t>(s.size());
        const uint16_t entries = 9;
        const uint32_t strip = ifd + 2 + entries * 12 + 4;
        put_u16(s, entries);
        const auto entry = [&s](uint16_t tag, uint16_t type, uint32_t value) {
            put_u16(s, tag);
            put_u16(s, type);
            put_u32(s, 1);
            if (type == 3) {
                put_u16(s, static_cast<uint16_t>(value));
                put_u16(s, 0);
            } else {
                put_u32(s, value);
            }
        };
        entry(256, 3, static_cast<uint32_t>(width));
        entry(257, 3, static_cast<uint32_t>(height));
        entry(258, 3, 16);
        entry(259, 3, 1);
        entry(262, 3, 1);
        entry(273, 4, strip);
        entry(277, 3, 1);
        entry(278, 3, static_cast<uint32_t>(height));
        entry(279, 4, strip_bytes);
        put_u32(s, f + 1 < frames.size() ? strip + strip_bytes : 0);
        for (uint16_t v : frames[f]) put_u16(s, v);
    }
    return s;
}

std::vector<std::vector<uint16_t>> constant_frames(int count, int samples, uint16_t value) {
    return std::vector<std::vector<uint16_t>>(static_cast<std::size_t>(count), std::vector<uint16_t>(static_cast<std::size_t>(samples), value));
}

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

// One call of randomshape_program on a host of its own, with the checks of
// the handle ledger that every call must pass.
struct RegionCall {
    BoundHost host;
    TempDir dir;
    std::string stack = dir.file("stack.tif");
    std::string corr = dir.file("corr.bin");
    std::string trace = dir.file("trace.bin");
    RegionParams p{};
    int32_t code = -1;
    std::string out;
    long allocations_before = live_allocations();

    RegionCall(double first, double last, double background, double m, double levels, const std::vector<double>& a,
               const std::vector<double>& b, int32_t wave_type = 4) {
        p.p4 = first;
        p.p5 = last;
        p.p6 = background;
        p.p7 = m;
        p.p8 = levels;
        p.p9 = host.new_wave(wave_type, a);
        p.p10 = host.new_wave(4, b);
    }
    void run() {
        if (p.p1 == nullptr) p.p1 = host.new_string(stack);
        if (p.p2 == nullptr) p.p2 = host.new_string(corr);
        if (p.p3 == nullptr) p.p3 = host.new_string(trace);
        testing::internal::CaptureStdout();
        code = randomshape_program(&p);
        out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(live_allocations(), allocations_before) << "memory of the call left behind";
        EXPECT_EQ(host.ledger().disposed_twice, 0);
        EXPECT_EQ(host.ledger().invalid_uses, 0);
        if (code == kOk) {
            // Inputs disposed, the result handed over, nothing else left.
            EXPECT_EQ(host.live_handles(), std::vector<Handle>{p.result});
            EXPECT_EQ(host.handle_bytes(p.result), stack + corr + trace);
        } else {
            std::vector<Handle> live = host.live_handles(), inputs = {p.p1, p.p2, p.p3};
            std::sort(live.begin(), live.end());
            std::sort(inputs.begin(), inputs.end());
            EXPECT_EQ(live, inputs) << "the input strings stay, nothing else";
            EXPECT_EQ(p.result, nullptr);
        }
    }
    std::vector<int32_t> trace_values() const { return ints(testing_support::read_file(trace)); }
    std::vector<float> corr_values() const { return floats(testing_support::read_file(corr)); }
};

// What a call prints from the window's allocation on.
std::string tail_transcript() {
    return "\nSucessfully allocated the rows of the array\n the entire array is allocated"
           "\nCompleted the declarationa\nb\nkkk\n";
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST(RandomshapeProgram, FourPixelsOfConstantCountsCorrelateToOne) {
    RegionCall c(1, 100, 0, 16, 3, {0, 1, 4, 5}, {0, 1, 4, 5});
    testing_support::write_file(c.stack, tiff_stack(4, 4, constant_frames(100, 16, 1000)));
    c.run();
    ASSERT_EQ(c.code, kOk) << c.out;
    EXPECT_EQ(c.trace_values(), std::vector<int32_t>(100, 4000));
    EXPECT_EQ(c.corr_values(), std::vector<float>(32, 1.0f));
    EXPECT_TRUE(ends_with(c.out, tail_transcript())) << c.out;
}

TEST(RandomshapeProgram, RegionsAreListSums) {
    // Frame f holds sample 10 x (f + 1) + pixel at every pixel of a 3 x 2 image.
    std::vector<std::vector<uint16_t>> frames;
    for (int f = 0; f < 6; ++f) {
        std::vector<uint16_t> s;
        for (int i = 0; i < 6; ++i) s.push_back(static_cast<uint16_t>(10 * (f + 1) + i));
        frames.push_back(s);
    }
    struct Case {
        std::vector<double> b;
        std::vector<int32_t> trace;  // frames 2..5, background 0.5
    };
    for (const Case& k : {
             Case{{2}, {21, 31, 41, 51}},                          // 22 - 0.5 -> 21
             Case{{2, 2}, {42, 62, 82, 102}},                      // a pixel listed twice counts twice
             Case{{0, 5.7, 3.2}, {65, 95, 125, 155}},                 // its own length, indices truncated
         }) {
        RegionCall c(2.9, 5.5, 0.5, 2.7, 1.2, {1}, k.b);  // first 2, last 5, m 2, L 1
        testing_support::write_file(c.stack, tiff_stack(3, 2, frames));
        c.run();
        ASSERT_EQ(c.code, kOk) << c.out;
        EXPECT_EQ(c.trace_values(), k.trace);
        EXPECT_EQ(c.corr_values().size(), 2u);
    }
}

TEST(RandomshapeProgram, EmptyWaveGivesNaN) {
    RegionCall c(1, 8, 0, 4, 2, {}, {3});
    testing_support::write_file(c.stack, tiff_stack(2, 2, constant_frames(8, 4, 7)));
    c.run();
    ASSERT_EQ(c.code, kOk) << c.out;
    EXPECT_EQ(c.trace_values(), std::vector<int32_t>(8, 7));
    const std::vector<float> g = c.corr_values();
    ASSERT_EQ(g.size(), 12u);
    for (float v : g) EXPECT_TRUE(std::isnan(v));
}

TEST(RandomshapeProgram, SingleFrame) {
    RegionCall c(1, 1, 0, 1, 1, {0}, {0});
    testing_support::write_file(c.stack, tiff_stack(1, 1, constant_frames(1, 1, 1000)));
    c.run();
    ASSERT_EQ(c.code, kOk) << c.out;
    EXPECT_EQ(c.trace_values(), std::vector<int32_t>{1000});
    EXPECT_EQ(c.corr_values(), std::vector<float>{1.0f});
}

TEST(RandomshapeProgram, TraceEntriesPast2To32AreWrittenAsTheirLow32Bits) {
    // Pixel 0 at 65535 listed 65540 times: 65540 x 65535 = 2^32 + 127604.
    RegionCall c(1, 2, 0, 1, 1, {0}, std::vector<double>(65540, 0.0));
    testing_support::write_file(c.stack, tiff_stack(1, 1, constant_frames(2, 1, 65535)));
    c.run();
    ASSERT_EQ(c.code, kOk) << c.out;
    EXPECT_EQ(c.trace_values(), (std::vector<int32_t>{127604, 127604}));
}

TEST(RandomshapeProgram, PathTooLongOnTheSecondPathCreatesNeitherFile) {
    RegionCall c(1, 1, 0, 1, 1, {0}, {0});
    testing_support::write_file(c.stack, tiff_stack(1, 1, constant_frames(1, 1, 1)));
    c.p.p2 = c.host.new_string(std::string(1024, 'x'));
    c.run();
    EXPECT_EQ(c.code, kPathTooLong);
    EXPECT_FALSE(std::filesystem::exists(c.trace));
    EXPECT_FALSE(std::filesystem::exists(c.corr));
}

TEST(RandomshapeProgram, RefusesParametersOutsideTheDataModel) {
    struct Case {
        const char* what;
        double first, last, m, levels;
        std::vector<double> a, b;
        int32_t wave_type;
        int32_t code;
        bool corr_created;  // the correlation file comes after the checks of the parameters
    };
    for (const Case& k : {
             Case{"pixel outside A", 1, 2, 1, 1, {4}, {0}, 4, kPixelOutsideImage, false},
             Case{"pixel outside B", 1, 2, 1, 1, {0}, {-1}, 4, kPixelOutsideImage, false},
             Case{"m below 1", 1, 2, 0.9, 1, {0}, {0}, 4, kLagCountInvalid, false},
             Case{"L below 1", 1, 2, 1, 0, {0}, {0}, 4, kLevelCountInvalid, false},
             Case{"first 0", 0, 2, 1, 1, {0}, {0}, 4, kFrameRangeInvalid, false},
             Case{"last past the stack", 1, 4, 1, 1, {0}, {0}, 4, kFrameRangeInvalid, false},
             Case{"last before first", 2, 1, 1, 1, {0}, {0}, 4, kFrameRangeInvalid, false},
             Case{"m not a number", 1, 2, NAN, 1, {0}, {0}, 4, kNumberNotInteger, false},
             Case{"integer wave", 1, 2, 1, 1, {0}, {0}, 3, kIndexWaveType, false},
         }) {
        RegionCall c(k.first, k.last, 0, k.m, k.levels, k.a, k.b, k.wave_type);
        testing_support::write_file(c.stack, tiff_stack(2, 2, constant_frames(3, 4, 9)));
        c.run();
        EXPECT_EQ(c.code, k.code) << k.what << c.out;
        EXPECT_EQ(std::filesystem::exists(c.corr), k.corr_created) << k.what;
    }
}

TEST(RandomshapeProgram, TooFewFramesForTheLagsStoreNaN) {
    RegionCall c(1, 3, 0, 5, 2, {0}, {1});
    testing_support::write_file(c.stack, tiff_stack(2, 1, {{1, 2}, {3, 4}, {5, 6}}));
    c.run();
    ASSERT_EQ(c.code, kOk) << c.out;
    const std::vector<float> g = c.corr_values();
    ASSERT_EQ(g.size(), 13u);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_FALSE(std::isnan(g[k]));
    for (std::size_t k = 3; k < 13; ++k) EXPECT_TRUE(std::isnan(g[k])) << k;
}
