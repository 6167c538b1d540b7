#include "core/traces/box_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <optional>
#include <vector>

#include "core/system/fault_injection.h"
#include "core/traces/box_traces.h"
#include "core/traces/double_traces.h"
#include "kernels/background.h"
#include "kernels/blocking_error.h"
#include "kernels/multi_tau.h"
#include "kernels/multi_tau_double.h"

using namespace xop;

namespace {

// A window of F frames of W x H samples that differ from pixel to pixel and
// frame to frame.
struct Window {
    int32_t W, H;
    std::vector<std::vector<uint16_t>> samples;
    std::vector<const uint16_t*> rows;

    Window(int32_t width, int32_t height, int32_t frames) : W(width), H(height) {
        uint32_t state = 12345;
        for (int32_t f = 0; f < frames; ++f) {
            std::vector<uint16_t> frame(static_cast<std::size_t>(W * H));
            for (auto& s : frame) {
                state = state * 1664525u + 1013904223u;
                s = static_cast<uint16_t>(100 + (state >> 24));
            }
            samples.push_back(std::move(frame));
        }
        for (const auto& frame : samples) rows.push_back(frame.data());
    }
    std::span<const uint16_t* const> frames() const { return rows; }
};

struct Map {
    std::vector<float> g, err, sd;
    std::vector<double> mean;
    BoxMapRun run;
};

Map run_map(const Window& w, const BoxMapRequest& q, int threads, const std::function<bool(std::size_t)>& wait) {
    Map map;
    const std::size_t boxes = box_map_rows(q) * box_map_cols(q);
    const auto R = static_cast<std::size_t>(multi_tau_slots(q.m, q.levels));
    map.g.assign(boxes * R, -1.0f);
    map.err.assign(q.error ? boxes * R : 0, -1.0f);
    map.sd.assign(q.blocking ? boxes * R : 0, -1.0f);
    map.mean.assign(boxes, -1.0);
    map.run = box_map(w.frames(), q, {map.g, map.err, map.sd, map.mean}, threads, wait);
    return map;
}

bool same_bytes(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

const auto kGoOn = [](std::size_t) { return true; };

// 13 x 9 pixels, boxes of 2 (6 x 4 of them): the right column and the bottom
// row of pixels belong to no box; the shift leaves some boxes without partner.
BoxMapRequest request(bool error, bool blocking) {
    BoxMapRequest q;
    q.width = 13;
    q.height = 9;
    q.box = 2;
    q.dy = 1;
    q.dx = -2;
    q.m = 8;
    q.levels = 5;
    q.error = error;
    q.blocking = blocking;
    return q;
}

// Each box against the box functions' correlator on its own traces.
TEST(BoxMap, EveryBoxIsItsPairsCorrelation) {
    const Window w(13, 9, 300);
    for (const bool error : {false, true}) {
        const BoxMapRequest q = request(error, false);
        const Map map = run_map(w, q, 3, kGoOn);
        EXPECT_TRUE(map.run.completed);
        const auto R = static_cast<std::size_t>(multi_tau_slots(q.m, q.levels));
        const std::size_t cols = box_map_cols(q), N = 300;
        for (std::size_t k = 0; k < box_map_rows(q) * cols; ++k) {
            const auto r = static_cast<int32_t>(k / cols), c = static_cast<int32_t>(k % cols);
            const int32_t y1 = r * 2 + q.dy, x1 = c * 2 + q.dx;
            const bool inside = y1 >= 0 && x1 >= 0 && y1 + 2 <= q.height && x1 + 2 <= q.width;
            const std::span<const float> got(map.g.data() + k * R, R);
            if (!inside) {
                for (float v : got) EXPECT_TRUE(std::isnan(v)) << "box " << k;
                continue;
            }
            const int32_t corner1 = r * 2 * q.width + c * 2, corner2 = y1 * q.width + x1;
            std::vector<int64_t> x(N), y(N), t3(N), p3(N), t2(N / 2), p2(N / 2);
            box_trace_rows(w.frames(), q.width, std::span<const int32_t>(&corner1, 1),
                           std::span<const int32_t>(&corner2, 1), 2, x, y);
            std::vector<float> g(R, 0.0f), e(error ? R : 0, 0.0f);
            multi_tau_correlate(x, y, box_scale(q.m, q.levels),
                                error ? MultiTauMode::error_estimate : MultiTauMode::exact, {t3, p3, t2, p2}, g, e);
            EXPECT_EQ(std::memcmp(got.data(), g.data(), R * sizeof(float)), 0) << "box " << k;
            if (error) {
                EXPECT_EQ(std::memcmp(map.err.data() + k * R, e.data(), R * sizeof(float)), 0) << "box " << k;
            }
            double sum = 0.0;
            for (int64_t v : x) sum += static_cast<double>(v);
            EXPECT_DOUBLE_EQ(map.mean[k], sum / 300.0 / 4.0);
        }
    }
}

// Any number of threads, and threads that cannot be started (none at all:
// the calling thread works alone), give the same bytes.
TEST(BoxMap, ThreadsThatStartOrNotGiveTheSameBytes) {
    const Window w(40, 36, 200);  // 20 x 18 boxes of 2: several chunks
    BoxMapRequest q = request(true, true);
    q.width = 40;
    q.height = 36;
    const Map one = run_map(w, q, 1, kGoOn);
    for (const long fail_from : {0L, 1L, 2L, 3L}) {
        fault::start();
        if (fail_from > 0) fault::arm(fault::Point::thread_start, fail_from, true);
        const Map many = run_map(w, q, 6, kGoOn);
        fault::stop();
        EXPECT_TRUE(many.run.completed);
        EXPECT_EQ(many.run.workers, fail_from == 0 ? 6u : std::max<std::size_t>(1, static_cast<std::size_t>(fail_from - 1)));
        EXPECT_TRUE(same_bytes(many.g, one.g)) << fail_from;
        EXPECT_TRUE(same_bytes(many.err, one.err)) << fail_from;
        EXPECT_TRUE(same_bytes(many.sd, one.sd)) << fail_from;
    }
}

// `wait` returning false stops the map (unless every box was done by the
// first call: the map then counts as completed), and one that throws stops
// it too, after every worker has ended.
TEST(BoxMap, WaitStopsTheMap) {
    const Window w(64, 64, 400);
    BoxMapRequest q = request(false, false);
    q.width = q.height = 64;
    q.box = 1;
    const Map stopped = run_map(w, q, 2, [](std::size_t) { return false; });
    const auto R = static_cast<std::size_t>(multi_tau_slots(q.m, q.levels));
    bool every_box = true;
    for (std::size_t k = 0; k < stopped.mean.size(); ++k) every_box = every_box && stopped.g[k * R] != -1.0f;
    EXPECT_EQ(stopped.run.completed, every_box);
    EXPECT_THROW(run_map(w, q, 2, [](std::size_t) -> bool { throw std::runtime_error("interrupted"); }),
                 std::runtime_error);
}

// The window's samples as floats with fractions, as doubles, or as 32-bit
// integers past 16 bits.
struct SampleWindow {
    std::vector<std::vector<float>> f32;
    std::vector<std::vector<double>> f64;
    std::vector<std::vector<uint32_t>> u32;
    std::vector<const void*> rows;

    SampleWindow(const Window& w, SampleType type) {
        for (const auto& frame : w.samples) {
            if (type == SampleType::float32) {
                f32.emplace_back();
                for (uint16_t v : frame) f32.back().push_back(static_cast<float>(v) * 0.75f);
                rows.push_back(f32.back().data());
            } else if (type == SampleType::float64) {
                f64.emplace_back();
                for (uint16_t v : frame) f64.back().push_back(static_cast<double>(v) / 3.0);
                rows.push_back(f64.back().data());
            } else {
                u32.emplace_back();
                for (uint16_t v : frame) u32.back().push_back(100000u + v);
                rows.push_back(u32.back().data());
            }
        }
    }
};

struct DoubleMap {
    std::vector<double> g, err, sd, mean;
    BoxMapRun run;
};

DoubleMap run_double_map(const SampleFrames& frames, double background, const BoxMapRequest& q, int threads) {
    DoubleMap map;
    const std::size_t boxes = box_map_rows(q) * box_map_cols(q);
    const auto R = static_cast<std::size_t>(multi_tau_slots(q.m, q.levels));
    map.g.assign(boxes * R, -1.0);
    map.err.assign(q.error ? boxes * R : 0, -1.0);
    map.sd.assign(q.blocking ? boxes * R : 0, -1.0);
    map.mean.assign(boxes, -1.0);
    map.run = box_map_double(frames, background, q, {map.g, map.err, map.sd, map.mean}, threads, kGoOn);
    return map;
}

bool same_bytes(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Each box of the double-precision map against double_trace_rows and
// multi_tau_double on its own traces, for every sample type; a background
// above some samples makes negative terms, which are kept.
TEST(BoxMap, EveryBoxOfTheDoubleMapIsItsPairsDoubleCorrelation) {
    const Window w(13, 9, 300);
    for (SampleType type : {SampleType::float32, SampleType::float64, SampleType::uint32}) {
        const SampleWindow samples(w, type);
        const SampleFrames frames{samples.rows, type};
        const double background = type == SampleType::uint32 ? 100150.5 : 60.25;
        const BoxMapRequest q = request(true, true);
        const DoubleMap map = run_double_map(frames, background, q, 3);
        EXPECT_TRUE(map.run.completed);
        const auto R = static_cast<std::size_t>(multi_tau_slots(q.m, q.levels));
        const std::size_t cols = box_map_cols(q), N = 300;
        for (std::size_t k = 0; k < box_map_rows(q) * cols; ++k) {
            const auto r = static_cast<int32_t>(k / cols), c = static_cast<int32_t>(k % cols);
            const int32_t y1 = r * 2 + q.dy, x1 = c * 2 + q.dx;
            const bool inside = y1 >= 0 && x1 >= 0 && y1 + 2 <= q.height && x1 + 2 <= q.width;
            const int32_t corner1 = r * 2 * q.width + c * 2, corner2 = inside ? y1 * q.width + x1 : corner1;
            std::vector<double> x(N), y(N), x2(N / 2), y2(N / 2), g(R, -1.0), e(R, -1.0), sd(R, -1.0);
            double_trace_rows(frames, q.width, std::span<const int32_t>(&corner1, 1),
                              std::span<const int32_t>(&corner2, 1), 2, background, x, y);
            double sum = 0.0;
            for (double v : x) sum += v;
            EXPECT_EQ(map.mean[k], sum / 300.0 / 4.0) << "box " << k;
            if (!inside) {
                for (std::size_t i = 0; i < R; ++i) {
                    EXPECT_TRUE(std::isnan(map.g[k * R + i]) && std::isnan(map.err[k * R + i]) &&
                                std::isnan(map.sd[k * R + i]));
                }
                continue;
            }
            multi_tau_double(x, y, box_scale(q.m, q.levels), {x2, y2}, g, e);
            BlockingWork work(N);
            blocking_error(std::span<const double>(x), std::span<const double>(y), q.m, q.levels, work,
                           std::span<double>(sd));
            EXPECT_EQ(std::memcmp(map.g.data() + k * R, g.data(), R * sizeof(double)), 0) << "box " << k;
            EXPECT_EQ(std::memcmp(map.err.data() + k * R, e.data(), R * sizeof(double)), 0) << "box " << k;
            EXPECT_EQ(std::memcmp(map.sd.data() + k * R, sd.data(), R * sizeof(double)), 0) << "box " << k;
        }
    }
}

TEST(BoxMap, TheDoubleMapGivesTheSameBytesOnAnyNumberOfThreads) {
    const Window w(40, 36, 200);  // 20 x 18 boxes of 2: several chunks
    const SampleWindow samples(w, SampleType::float32);
    BoxMapRequest q = request(true, true);
    q.width = 40;
    q.height = 36;
    const DoubleMap one = run_double_map({samples.rows, SampleType::float32}, 99.5, q, 1);
    const DoubleMap many = run_double_map({samples.rows, SampleType::float32}, 99.5, q, 6);
    EXPECT_EQ(many.run.workers, 6u);
    EXPECT_TRUE(same_bytes(many.g, one.g) && same_bytes(many.err, one.err) && same_bytes(many.sd, one.sd) &&
                same_bytes(many.mean, one.mean));
}

// The bounds of float frames and the first sample that is not finite.
TEST(BoxMap, SampleBoundsFindTheFirstSampleThatIsNotFinite) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> a{7.5f, -3.25f, 9.0f}, b{4.0f, 1e30f, 3.0f}, c{1.0f, std::nanf(""), -inf};
    const std::vector<const void*> finite{a.data(), b.data()}, not_finite{a.data(), c.data()};
    const DoubleBounds bounds = sample_bounds({finite, SampleType::float32}, 3);
    EXPECT_TRUE(bounds.finite);
    EXPECT_EQ(bounds.lowest, -3.25);
    EXPECT_EQ(bounds.highest, static_cast<double>(1e30f));
    const DoubleBounds bad = sample_bounds({not_finite, SampleType::float32}, 3);
    EXPECT_FALSE(bad.finite);
    EXPECT_EQ(bad.frame, 1u);
    EXPECT_EQ(bad.index, 1u);
    EXPECT_TRUE(std::isnan(bad.value));
    const std::vector<uint32_t> u{4000000000u, 5u};
    const std::vector<const void*> wide{u.data()};
    const DoubleBounds integers = sample_bounds({wide, SampleType::uint32}, 2);
    EXPECT_TRUE(integers.finite && integers.lowest == 5.0 && integers.highest == 4e9);

    // Threads sharing the frames find the same bounds, and the first of two
    // samples that are not finite in two threads' parts.
    const Window w(13, 9, 300);
    SampleWindow many(w, SampleType::float32);
    const SampleFrames frames{many.rows, SampleType::float32};
    const DoubleBounds one = sample_bounds(frames, 13 * 9, 1), four = sample_bounds(frames, 13 * 9, 4);
    EXPECT_TRUE(one.finite && four.finite && one.lowest == four.lowest && one.highest == four.highest);
    many.f32[280][5] = inf;
    many.f32[200][17] = std::nanf("");
    const DoubleBounds first = sample_bounds(frames, 13 * 9, 4);
    EXPECT_TRUE(!first.finite && first.frame == 200u && first.index == 17u);
}

TEST(BoxMap, WindowBoundsAndSamplesBelow) {
    const std::vector<uint16_t> a{7, 3, 9}, b{4, 65535, 3};
    const std::vector<const uint16_t*> frames{a.data(), b.data()};
    const SampleBounds bounds = window_bounds(frames, 3);
    EXPECT_EQ(bounds.lowest, 3);
    EXPECT_EQ(bounds.highest, 65535);
    EXPECT_EQ(samples_below(frames, 3, 3.0), 0u);
    EXPECT_EQ(samples_below(frames, 3, 4.5), 3u);
    EXPECT_EQ(window_bounds({}, 3).highest, 0);
    // Shared by threads (8 MiB a share: 4 shares of 64 frames of 65,536
    // samples): the extremes in the last share and in the first are found
    // all the same.
    const std::size_t n = 65536;
    std::vector<uint16_t> plain(200 * n, 500);
    plain[199 * n + 1] = 2;
    plain[5] = 60000;
    std::vector<const uint16_t*> many;
    for (std::size_t f = 0; f < 200; ++f) many.push_back(plain.data() + f * n);
    for (int threads : {1, 3, 16}) {
        const SampleBounds shared = window_bounds(many, n, threads);
        EXPECT_EQ(shared.lowest, 2) << threads;
        EXPECT_EQ(shared.highest, 60000) << threads;
    }
}

}  // namespace

// The map in bands of any number of box rows, the background subtracted in
// each band's copy, is the map of frames the background was subtracted from,
// to the bit; the frames are left as they were. The shifts reach above and
// below the band, and past the frame.
TEST(BoxMap, BandsOfAnyHeightGiveTheBytesOfTheWholeMap) {
    const Window w(23, 21, 120);
    const double background = 130.5;  // clips some samples
    Window less = w;
    for (auto& frame : less.samples) subtract_background_samples(frame, background);
    less.rows.clear();
    for (const auto& frame : less.samples) less.rows.push_back(frame.data());
    struct Shape {
        int32_t box, dy, dx;
    };
    for (const Shape shape : {Shape{1, 0, 0}, Shape{2, 3, -1}, Shape{3, -7, 2}, Shape{2, 20, 0}, Shape{1, -20, 5}}) {
        BoxMapRequest q = request(true, true);
        q.width = w.W;
        q.height = w.H;
        q.box = shape.box;
        q.dy = shape.dy;
        q.dx = shape.dx;
        const Map whole = run_map(less, q, 3, kGoOn);
        const std::size_t rows = box_map_rows(q);
        for (std::size_t band_rows : {std::size_t{1}, std::size_t{2}, std::size_t{5}, rows}) {
            SCOPED_TRACE("box " + std::to_string(shape.box) + ", dy " + std::to_string(shape.dy) + ", " +
                         std::to_string(band_rows) + " rows a band");
            Map banded;
            banded.g.assign(whole.g.size(), -1.0f);
            banded.err.assign(whole.err.size(), -1.0f);
            banded.sd.assign(whole.sd.size(), -1.0f);
            banded.mean.assign(whole.mean.size(), -1.0);
            std::size_t last_done = 0;
            banded.run = box_map_in_bands(w.frames(), q, background, band_rows,
                                          {banded.g, banded.err, banded.sd, banded.mean}, 4,
                                          [&](std::size_t done) {
                                              last_done = done;
                                              return true;
                                          });
            EXPECT_TRUE(banded.run.completed);
            EXPECT_EQ(last_done, whole.mean.size());
            EXPECT_TRUE(same_bytes(banded.g, whole.g));
            EXPECT_TRUE(same_bytes(banded.err, whole.err));
            EXPECT_TRUE(same_bytes(banded.sd, whole.sd));
            EXPECT_EQ(std::memcmp(banded.mean.data(), whole.mean.data(), whole.mean.size() * sizeof(double)), 0);
        }
        // Threads that do not start, for the copies or the map: the same bytes.
        for (const long fail_from : {1L, 2L, 4L}) {
            Map banded;
            banded.g.assign(whole.g.size(), -1.0f);
            banded.err.assign(whole.err.size(), -1.0f);
            banded.sd.assign(whole.sd.size(), -1.0f);
            banded.mean.assign(whole.mean.size(), -1.0);
            fault::start();
            fault::arm(fault::Point::thread_start, fail_from, true);
            banded.run = box_map_in_bands(w.frames(), q, background, 2, {banded.g, banded.err, banded.sd, banded.mean},
                                          4, kGoOn);
            fault::stop();
            EXPECT_TRUE(same_bytes(banded.g, whole.g)) << fail_from;
            EXPECT_TRUE(same_bytes(banded.sd, whole.sd)) << fail_from;
        }
    }
    EXPECT_EQ(w.samples, Window(23, 21, 120).samples);
}

// The plan takes as many box rows as the budget holds, and none when one
// row's band does not fit.
// A background at or below every sample of the window takes one whole
// offset off each: the map of box_map_less is the map of the frames less the
// background, to the bit, with no band copied. A background that clips, or
// rounds apart from one offset, has none.
TEST(BoxMap, BackgroundBelowTheWindowIsOneOffsetOffTheBoxSums) {
    struct Case {
        double background;
        SampleBounds bounds;
        std::optional<uint16_t> offset;
    };
    for (const Case c : {Case{100.0, {100, 355}, 100}, Case{99.5, {100, 355}, 100}, Case{37.0, {100, 355}, 37},
                         Case{0x1p-60, {100, 355}, 0}, Case{0.5, {0, 0}, 0}, Case{100.25, {100, 355}, std::nullopt},
                         Case{-3.0, {100, 355}, std::nullopt}, Case{65535.5, {0, 65535}, std::nullopt}}) {
        SCOPED_TRACE("background " + std::to_string(c.background));
        EXPECT_EQ(background_offset(c.background, c.bounds), c.offset);
    }
    const Window w(23, 21, 120);
    const SampleBounds bounds = window_bounds(w.frames(), 23 * 21);
    ASSERT_EQ(bounds.lowest, 100);
    for (const double background : {100.0, 63.5}) {
        const auto offset = background_offset(background, bounds);
        ASSERT_TRUE(offset.has_value());
        Window less = w;
        for (auto& frame : less.samples) subtract_background_samples(frame, background);
        less.rows.clear();
        for (const auto& frame : less.samples) less.rows.push_back(frame.data());
        for (const int32_t box : {1, 3}) {
            BoxMapRequest q = request(true, true);
            q.width = w.W;
            q.height = w.H;
            q.box = box;
            const Map whole = run_map(less, q, 3, kGoOn);
            Map offset_map;
            offset_map.g.assign(whole.g.size(), -1.0f);
            offset_map.err.assign(whole.err.size(), -1.0f);
            offset_map.sd.assign(whole.sd.size(), -1.0f);
            offset_map.mean.assign(whole.mean.size(), -1.0);
            offset_map.run = box_map_less(w.frames(), q, *offset,
                                          {offset_map.g, offset_map.err, offset_map.sd, offset_map.mean}, 4, kGoOn);
            EXPECT_TRUE(same_bytes(offset_map.g, whole.g));
            EXPECT_TRUE(same_bytes(offset_map.err, whole.err));
            EXPECT_TRUE(same_bytes(offset_map.sd, whole.sd));
            EXPECT_EQ(std::memcmp(offset_map.mean.data(), whole.mean.data(), whole.mean.size() * sizeof(double)), 0);
        }
    }
}

TEST(BoxMap, BandPlanFitsTheBudget) {
    BoxMapRequest q = request(false, false);
    q.width = 10;
    q.height = 40;
    q.box = 2;
    q.dy = -3;  // a band of n rows covers 2n + 3 pixel rows
    const std::size_t row = 10 * 2 * 100;  // one pixel row of 100 frames
    EXPECT_EQ(plan_bands(q, 100, 7 * row).rows, 2u);
    EXPECT_EQ(plan_bands(q, 100, 7 * row).bytes, 7 * row);
    EXPECT_EQ(plan_bands(q, 100, 7 * row - 1).rows, 1u);
    EXPECT_EQ(plan_bands(q, 100, 5 * row - 1).rows, 0u);
    EXPECT_EQ(plan_bands(q, 100, 5 * row - 1).bytes, 5 * row);
    EXPECT_EQ(plan_bands(q, 100, 1000 * row).rows, 20u);
}
