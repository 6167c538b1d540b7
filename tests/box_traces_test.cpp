#include "core/traces/box_traces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace xop;

namespace {

// Two frames of 4 x 3; sample (frame f, index i) = 100 f + i, and the last
// sample of frame 1 is 65535.
struct Frames {
    std::vector<uint16_t> f0, f1;
    std::vector<const uint16_t*> ptrs;
    Frames() {
        for (uint16_t i = 0; i < 12; ++i) {
            f0.push_back(i);
            f1.push_back(static_cast<uint16_t>(100 + i));
        }
        f1[11] = 65535;
        ptrs = {f0.data(), f1.data()};
    }
};

struct Traces {
    std::vector<int64_t> twave = std::vector<int64_t>(2, 0), tpwave = std::vector<int64_t>(2, 0);
    std::vector<int32_t> tpwave32 = std::vector<int32_t>(2, -1);
};

}  // namespace

TEST(BoxTraces, SumsTheBoxOfEachCornerPerFrame) {
    const Frames fr;
    struct Case {
        int32_t i1, i2, s;
        std::vector<int64_t> twave, tpwave;
    };
    const Case cases[] = {
        {5, 11, 1, {5, 105}, {11, 65535}},                         // single pixels, 65535 stays positive
        {0, 6, 2, {0 + 1 + 4 + 5, 410}, {6 + 7 + 10 + 11, 100 * 3 + 6 + 7 + 10 + 65535}},
        {3, 3, 2, {3 + 4 + 7 + 8, 422}, {3 + 4 + 7 + 8, 422}},     // i1 = i2; columns wrap into the next row
        {0, 0, 3, {0 + 1 + 2 + 4 + 5 + 6 + 8 + 9 + 10, 945}, {45, 945}},
        {7, 2, 0, {0, 0}, {0, 0}},                                 // no sample
        {-9, 99, -2, {0, 0}, {0, 0}},
    };
    for (const Case& c : cases) {
        Traces t;
        box_traces(fr.ptrs, 4, c.i1, c.i2, c.s, t.twave, t.tpwave, t.tpwave32);
        EXPECT_EQ(t.twave, c.twave) << c.i1 << " " << c.s;
        EXPECT_EQ(t.tpwave, c.tpwave) << c.i2 << " " << c.s;
        EXPECT_EQ(t.tpwave32, (std::vector<int32_t>{static_cast<int32_t>(c.tpwave[0]), static_cast<int32_t>(c.tpwave[1])}));
    }
}

TEST(BoxTraces, AddsToWhatTheTracesHoldAndKeepsTheLowWordOfLargeSums) {
    const Frames fr;
    Traces t;
    t.twave = {1, 2};
    t.tpwave = {(int64_t{1} << 32) - 11, 0};
    box_traces(fr.ptrs, 4, 5, 11, 1, t.twave, t.tpwave, t.tpwave32);
    EXPECT_EQ(t.twave, (std::vector<int64_t>{6, 107}));
    EXPECT_EQ(t.tpwave, (std::vector<int64_t>{int64_t{1} << 32, 65535}));
    EXPECT_EQ(t.tpwave32, (std::vector<int32_t>{0, 65535}));
}

// The rows of many pairs, built frame by frame, are the traces box_traces
// builds pair by pair: the cases above in one call, for each side.
TEST(BoxTraceRows, GiveWhatBoxTracesGivesForEveryPair) {
    const Frames fr;
    const std::vector<int32_t> corners1 = {5, 0, 3, 0, 7, 1}, corners2 = {11, 6, 3, 0, 2, 4};
    for (int32_t s : {-2, 0, 1, 2, 3}) {
        std::vector<int32_t> c1, c2;
        for (std::size_t j = 0; j < corners1.size(); ++j) {
            // Only boxes that fit the 4 x 3 frame, as the calls check.
            const int32_t last = (s - 1) * 4 + s - 1;
            if (s <= 0 || (corners1[j] + last < 12 && corners2[j] + last < 12)) {
                c1.push_back(corners1[j]);
                c2.push_back(corners2[j]);
            }
        }
        const std::size_t n = fr.ptrs.size();
        std::vector<int64_t> leading(c1.size() * n, -1), delayed(c1.size() * n, -1);
        box_trace_rows(fr.ptrs, 4, c1, c2, s, leading, delayed);
        for (std::size_t j = 0; j < c1.size(); ++j) {
            Traces t;
            box_traces(fr.ptrs, 4, c1[j], c2[j], s, t.twave, t.tpwave, t.tpwave32);
            EXPECT_EQ(std::vector<int64_t>(leading.begin() + j * n, leading.begin() + (j + 1) * n), t.twave) << s;
            EXPECT_EQ(std::vector<int64_t>(delayed.begin() + j * n, delayed.begin() + (j + 1) * n), t.tpwave) << s;
        }
    }
}

// The batches hand out, pair by pair, what box_traces builds, with the
// trace record and, where they come with it, the traces' bound: for each
// side, over 70 pairs (more than one batch holds) of the cases' corners, and
// of every corner with itself (the delayed trace then is the leading one).
TEST(BoxTraceBatches, HandOutWhatBoxTracesGivesForEveryPair) {
    const Frames fr;
    for (bool itself : {false, true}) {
        for (int32_t s : {-1, 0, 1, 2}) {
            std::vector<int32_t> c1, c2;
            for (int32_t k = 0; k < 70; ++k) {
                const int32_t last = s > 0 ? (s - 1) * 4 + s - 1 : 0;
                c1.push_back((k * 5) % (12 - last));
                c2.push_back(itself ? c1.back() : (k * 7 + 3) % (12 - last));
            }
            BoxTraceBatches boxes(c1, c2);
            std::size_t batches = 0;
            for (std::size_t k0 = 0; k0 < c1.size(); ++batches) {
                std::size_t count = 0;
                ASSERT_EQ(boxes.build(k0, fr.ptrs, 4, s, count), 0);
                ASSERT_GE(count, 1u);
                for (std::size_t j = 0; j < count; ++j) {
                    const std::string what = std::to_string(s) + (itself ? " itself" : "") + " pair " +
                                             std::to_string(k0 + j);
                    Traces want, got;
                    box_traces(fr.ptrs, 4, c1[k0 + j], c2[k0 + j], s, want.twave, want.tpwave, want.tpwave32);
                    got.twave.assign(2, -1);
                    got.tpwave.assign(2, -1);
                    const BoxTraceBatches::Made made = boxes.traces(j, got.twave, got.tpwave, got.tpwave32);
                    if (made.delayed_is_leading) {
                        EXPECT_TRUE(itself) << what;
                        got.tpwave = got.twave;
                    }
                    EXPECT_EQ(got.twave, want.twave) << what;
                    EXPECT_EQ(got.tpwave, want.tpwave) << what;
                    EXPECT_EQ(got.tpwave32, want.tpwave32) << what;
                    if (made.bound) {
                        const LagSumBound b = lag_sum_bound(want.twave, want.tpwave);
                        EXPECT_EQ(made.bound->max_a, b.max_a) << what;
                        EXPECT_EQ(made.bound->max_b, b.max_b) << what;
                        EXPECT_EQ(made.bound->nonnegative, b.nonnegative) << what;
                    }
                }
                k0 += count;
            }
            if (s == 1) {
                EXPECT_GT(batches, 1u);
            }
        }
    }
}
