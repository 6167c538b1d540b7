/*
 * Runs box pairs through run_pair_call against a small stack in a temporary directory, then reads
 * the output files back. Paths supplies the files and Parameters the inputs; run joins the two
 * into a PairCall, picks the table from the mode and returns the result code, with the printed
 * text on request. Expected bytes come from box_trace and multi_tau_correlate, so results are
 * compared to the bit. The failure tests also check which files exist after a refused call and
 * that the live allocation count is back where it began.
 */
#include "core/call/pair_call.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "boxcorr/tif_program.h"
#include "boxcorr/tif_program_s.h"
#include "core/report/result_codes.h"
#include "core/system/call_memory.h"
#include "core/system/fault_injection.h"
#include "tests/support/box_calls.h"
#include "kernels/multi_tau.h"
#include "tests/support/test_support.h"

using namespace xop;
namespace box_calls = testing_support::box_calls;
using box_calls::bytes_of;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

struct Paths {
    // Declared first because members are initialised in declaration order and the paths below call
    // dir.file.
    TempDir dir;
    std::string stack = dir.file("stack.tif"), correlation = dir.file("corr.bin"), trace = dir.file("trace.bin"),
                error = dir.file("err.bin");
    Paths() { testing_support::write_file(stack, box_calls::test_stack()); }
};

struct Parameters {
    // Both frame numbers are included: 3 to 38 is 36 frames. With m = 8 and L = 3 each pair has 16
    // correlation slots.
    int32_t first = 3, last = 38, s = 2, m = 8, L = 3;
    double background = 50.5;
    // Entry k of one list is paired with entry k of the other: 0 with 18, then 9 with 27.
    std::vector<int32_t> corners1 = {0, 9}, corners2 = {18, 27};
};

// The pair road on marshalled box parameters, with the table of
// tif_program_s (error-estimating mode) or tif_program (exact mode).
int32_t run(const Paths& f, const Parameters& q, MultiTauMode mode, std::string* transcript = nullptr) {
    PairCall call{.table = mode == MultiTauMode::exact ? &kTifProgram : &kTifProgramS,
                  .first = q.first,
                  .last = q.last,
                  .background = q.background,
                  .side = q.s,
                  .m = q.m,
                  .L = q.L,
                  .wave1 = q.corners1,
                  .wave2 = q.corners2};
    // These are bare pointers into the strings of f, which must therefore outlive the call. The
    // error path is filled in for the exact mode too, though that mode writes no such file.
    call.paths[path_slot(Role::stack)] = f.stack.c_str();
    call.paths[path_slot(Role::correlation)] = f.correlation.c_str();
    call.paths[path_slot(Role::trace)] = f.trace.c_str();
    call.paths[path_slot(Role::error)] = f.error.c_str();
    // Googletest allows one stdout capture at a time, so it is ended straight after the call,
    // whatever the code, before the next run starts another.
    testing::internal::CaptureStdout();
    const int32_t code = run_pair_call(call);
    const std::string out = testing::internal::GetCapturedStdout();
    if (transcript != nullptr) *transcript = out;
    return code;
}

std::vector<float> floats(const std::string& bytes) {
    // Bytes beyond the last whole float are dropped: 10 bytes give 2 floats.
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

}  // namespace

TEST(BoxPairCalls, WritesTheTraceAndBothRecordsOfEveryPair) {
    const Paths f;
    Parameters q;
    q.corners1 = {0, 9, 0, 30};
    q.corners2 = {18, 27, 18, 38};  // pair 3 repeats pair 1; pair 4's boxes touch the right edge
    const long allocations = live_allocations();
    ASSERT_EQ(run(f, q, MultiTauMode::error_estimate), kOk);
    EXPECT_EQ(live_allocations(), allocations);

    const std::size_t N = 36, R = 16;
    std::string traces;
    std::string correlations, errors;
    for (std::size_t k = 0; k < q.corners1.size(); ++k) {
        const auto x = box_calls::box_trace(q.corners1[k], 2, 3, 38, 50.5);
        const auto y = box_calls::box_trace(q.corners2[k], 2, 3, 38, 50.5);
        // The trace file holds only the second box's trace of each pair, as 32-bit integers, so
        // the 64-bit sums are narrowed before their bytes are joined.
        std::vector<int32_t> low(y.begin(), y.end());
        traces += bytes_of(low);
        // The second pair of work arrays is half as long: 18 entries for 36 frames.
        std::vector<int64_t> t3(N), tp3(N), t2(N / 2), tp2(N / 2);
        std::vector<float> g(R, 0.0f), e(R, 0.0f);
        multi_tau_correlate(x, y, box_scale(8, 3), MultiTauMode::error_estimate, {t3, tp3, t2, tp2}, g, e);
        correlations += bytes_of(g);
        errors += bytes_of(e);
    }
    EXPECT_EQ(read_file(f.trace), traces);
    EXPECT_EQ(read_file(f.correlation), correlations);
    EXPECT_EQ(read_file(f.error), errors);
    // A trace takes 36 * 4 = 144 bytes, so pair 3 starts at byte 288 and must repeat the first
    // 144.
    EXPECT_EQ(read_file(f.trace).substr(0, N * 4), read_file(f.trace).substr(2 * N * 4, N * 4));
}

TEST(BoxPairCalls, TheExactModeWritesNoErrorFileAndTheSameTraces) {
    const Paths f;
    ASSERT_EQ(run(f, {}, MultiTauMode::error_estimate), kOk);
    const std::string traces = read_file(f.trace);
    // Without this the file left by the first run would make the last check fail, whatever the
    // exact run did.
    std::filesystem::remove(f.error);
    ASSERT_EQ(run(f, {}, MultiTauMode::exact), kOk);
    EXPECT_EQ(read_file(f.trace), traces);
    // Two pairs of 16 slots of 4 bytes: 128 bytes.
    EXPECT_EQ(read_file(f.correlation).size(), 2u * 16 * 4);
    EXPECT_FALSE(std::filesystem::exists(f.error));
}

TEST(BoxPairCalls, OddLagCountsLeaveTheTrailingSlotZeroInBothFiles) {
    const Paths f;
    Parameters q;
    q.m = 5;  // R = 10, slot 9 never computed
    ASSERT_EQ(run(f, q, MultiTauMode::error_estimate), kOk);
    for (const std::string& path : {f.correlation, f.error}) {
        const auto v = floats(read_file(path));
        ASSERT_EQ(v.size(), 20u);
        for (std::size_t k = 0; k < 2; ++k) {
            // Comparing bytes rather than values also rules out a negative zero. The slots looked
            // at are 9 and 19, and the last computed ones are 8 and 18.
            EXPECT_EQ(std::memcmp(&v[k * 10 + 9], "\0\0\0\0", 4), 0) << path;
            EXPECT_TRUE(std::isfinite(v[k * 10 + 8])) << path;
        }
    }
}

TEST(BoxPairCalls, EmptyBoxesAndShortTracesGoOnWithNaN) {
    const Paths f;
    Parameters q;
    q.s = 0;
    q.corners1 = {-7, 1000};  // a box of no pixels reads nothing, wherever it is
    ASSERT_EQ(run(f, q, MultiTauMode::error_estimate), kOk);
    // Two traces of 36 zeros are still written, so the file keeps its full length of 288 bytes.
    EXPECT_EQ(read_file(f.trace), std::string(2 * 36 * 4, '\0'));
    for (float v : floats(read_file(f.correlation))) EXPECT_TRUE(std::isnan(v));

    q = {};
    q.first = 10;
    q.last = 12;  // N = 3 < m
    ASSERT_EQ(run(f, q, MultiTauMode::exact), kOk);
    const auto g = floats(read_file(f.correlation));
    ASSERT_EQ(g.size(), 32u);
    // Three frames reach lags 0, 1 and 2 only, so the first three slots are numbers and the rest
    // of the first pair's 16 are NaN.
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(std::isnan(g[i]), i >= 3) << i;
}

TEST(BoxPairCalls, RefusesParametersOutsideTheDataModelAfterCreatingTheTraceFile) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas below capture nothing; each one
        // spoils a single aspect of otherwise valid defaults.
        void (*change)(Parameters&);
        int32_t code;
    };
    const Case cases[] = {
        {"box past the last pixel", [](Parameters& q) { q.corners2 = {18, 39}; }, kBoxOutsideFrame},
        {"negative corner", [](Parameters& q) { q.corners1 = {0, -1}; }, kBoxOutsideFrame},
        {"box past the right edge", [](Parameters& q) { q.corners1 = {0, 7}; }, kBoxOutsideFrame},
        {"m 0", [](Parameters& q) { q.m = 0; }, kLagCountInvalid},
        {"L -1", [](Parameters& q) { q.L = -1; }, kLevelCountInvalid},
        {"first 0", [](Parameters& q) { q.first = 0; }, kFrameRangeInvalid},
        {"last past the stack", [](Parameters& q) { q.last = 41; }, kFrameRangeInvalid},
        {"first after last", [](Parameters& q) { q.first = 5, q.last = 4; }, kFrameRangeInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case, so that no file from an earlier case can affect the
        // existence checks.
        const Paths f;
        Parameters q;
        c.change(q);
        const long allocations = live_allocations();
        std::string out;
        EXPECT_EQ(run(f, q, MultiTauMode::error_estimate, &out), c.code);
        EXPECT_NE(out.find("stackcorr error " + std::to_string(c.code) + ": "), std::string::npos) << out;
        EXPECT_EQ(live_allocations(), allocations);
        EXPECT_EQ(read_file(f.trace), "");
        EXPECT_FALSE(std::filesystem::exists(f.correlation));
        EXPECT_FALSE(std::filesystem::exists(f.error));
    }
}

TEST(BoxPairCalls, OutputFilesThatCannotBeCreatedOrClash) {
    {
        Paths f;
        // The directory does not exist, so opening fails. The trace and correlation files come
        // earlier in the order of creation and stay behind, empty.
        f.error = f.dir.file("missing/err.bin");
        EXPECT_EQ(run(f, {}, MultiTauMode::error_estimate), kOutputOpenFailed);
        EXPECT_EQ(read_file(f.trace), "");
        EXPECT_EQ(read_file(f.correlation), "");
    }
    {
        Paths f;
        f.trace = f.dir.file("missing/trace.bin");
        EXPECT_EQ(run(f, {}, MultiTauMode::exact), kOutputOpenFailed);
    }
    {
        Paths f;
        // A clash is found before any output is created, which is why the trace file must not
        // exist here, unlike in the refusals above.
        f.error = f.correlation;
        EXPECT_EQ(run(f, {}, MultiTauMode::error_estimate), kOutputPathClash);
        EXPECT_FALSE(std::filesystem::exists(f.trace));
        f.error = f.dir.file("err.bin");
        // Creating the trace file here would empty the input, so the stack is read back to show
        // that it was left alone.
        f.trace = f.stack;
        EXPECT_EQ(run(f, {}, MultiTauMode::exact), kOutputPathClash);
        EXPECT_EQ(read_file(f.stack), box_calls::test_stack());
    }
}

TEST(BoxPairCalls, AFullDiskIsReportedNotIgnored) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    Paths f;
    // This device can be opened, but writes to it fail for lack of space, so the code is the one
    // for writing and not for opening.
    f.correlation = "/dev/full";
    EXPECT_EQ(run(f, {}, MultiTauMode::exact), kOutputWriteFailed);
}

TEST(BoxPairCalls, EveryFailedAllocationEndsTheCallWithNothingLeft) {
    std::string messages;
    bool succeeded = false;
    // Run i has its allocation i + 1 fail. The loop ends at the first run that succeeds, when the
    // armed number is past the last allocation made; 500 only bounds the search.
    for (long i = 0; i < 500 && !succeeded; ++i) {
        const Paths f;
        const long allocations = live_allocations();
        // Started after Paths has written the stack and stopped before the checks, so that neither
        // the setup nor the checks meet the injected failure.
        xop::fault::start();
        xop::fault::arm(xop::fault::Point::allocation, i + 1);
        std::string out;
        const int32_t code = run(f, {}, MultiTauMode::error_estimate, &out);
        xop::fault::stop();
        EXPECT_EQ(live_allocations(), allocations) << i;
        if (code == kOk) {
            succeeded = true;
            break;
        }
        testing_support::printed_its_reason(out, code);
        for (const char* name : {"twave", "tpwave", "twave3", "tpwave3", "twave2", "tpwave2"}) {
            // The line break after the name keeps "twave" from matching the messages of "twave3"
            // and "twave2". Names are gathered in the order of failure, which also pins the order
            // of allocation.
            const std::string m = std::string("\n Failed to allocate ") + name + "\nstackcorr error 9030";
            if (out.find(m) != std::string::npos) messages += std::string(name) + " ";
        }
    }
    EXPECT_TRUE(succeeded);
    // tpwave32 fails with the message of twave.
    EXPECT_EQ(messages, "twave twave tpwave twave3 tpwave3 twave2 tpwave2 ");
}
