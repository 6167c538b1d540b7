// Every analysis function walked through every point where its resources can
// fail: each allocation, the host's NewHandle, each file open, read,
// positioning, write and close, one at a time, and a disk that fills up
// for good at each write. Then the real thing: /dev/full, a file system that
// runs out of room and a file size limit.
//
// Whatever fails, the call must end with a non-zero code and its one-line
// reason as the last thing it prints, with every file it opened closed,
// everything it allocated released, the input strings not disposed of and no
// handle of its own left behind.
#include "core/system/fault_injection.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/report/result_codes.h"
#include "core/system/call_memory.h"
#include "tests/support/analysis_calls.h"
#include "tests/support/test_support.h"

using namespace testing_support;
using xop::fault::Point;

namespace {

// One function's call on a small fixture, and what the walk must see.
struct Case {
    Function function;
    // The inputs, with every path inside `dir`.
    std::function<CallInputs(const TempDir& dir)> inputs;
    // The allocation messages that the failing allocations must print, in
    // allocation order (each one in some run, later ones in later runs).
    std::vector<std::string> allocation_messages;
    // Output roles of the function, to aim /dev/full at.
    std::vector<std::string CallInputs::*> outputs;
    // A call whose outputs add up to well over 64 KiB, to fill a disk.
    std::function<CallInputs(const TempDir& dir)> large_inputs;
    // Points whose failure the call survives (linear_acf's index dumps are a
    // record for the user, not a result: the call goes on without them).
    std::function<bool(Point, long n)> survives = [](Point, long) { return false; };
};

// linear_acf on box_inputs: the two dumps are the first two opens, their
// 2 x 3 lines the first six writes and their closes the first two.
bool survives_dump_faults(Point p, long n) {
    return (p == Point::file_open && n <= 2) || (p == Point::file_write && n <= 6) || (p == Point::file_close && n <= 2);
}

std::string print_point(Point p) {
    switch (p) {
        case Point::allocation: return "allocation";
        case Point::file_open: return "file open";
        case Point::file_read: return "file read";
        case Point::file_seek: return "file seek";
        case Point::file_write: return "file write";
        case Point::file_close: return "file close";
        case Point::thread_start: return "thread start";
    }
    return "?";
}

CallInputs mean_inputs(const TempDir& dir) {
    CallInputs in;
    in.stack = dir.file("stack.tif");
    in.mean = dir.file("mean.txt");
    write_file(in.stack, small_tiff_stack(4, 3, 5));
    return in;
}

CallInputs large_mean_inputs(const TempDir& dir) {
    CallInputs in = mean_inputs(dir);
    write_file(in.stack, small_tiff_stack(96, 64, 2));  // 6144 lines of about 12 bytes
    return in;
}

// randomshape_program, linear_acf_random and linear_acf on a 4 x 3 stack of
// 12 frames: frames 2..11, two regions (or three box pairs).
CallInputs region_inputs(const TempDir& dir) {
    CallInputs in;
    in.stack = dir.file("stack.tif");
    in.correlation = dir.file("corr.bin");
    in.trace = dir.file("trace.bin");
    write_file(in.stack, small_tiff_stack(4, 3, 12));
    in.first = 2;
    in.last = 11;
    in.background = 50.5;
    in.side = 2;
    in.m = 2;
    in.levels = 1;
    in.a.values = {0, 1, 4};
    in.b.values = {5, 6, 1};
    return in;
}

// tif_program_s and tif_program: three box pairs of side 2 over frames 2..11.
CallInputs box_inputs(const TempDir& dir) {
    CallInputs in = region_inputs(dir);
    in.error = dir.file("error.bin");
    in.m = 4;
    in.levels = 2;
    in.a.values = {0, 5, 1};
    in.b.values = {6, 1, 2, 99};  // the fourth point is not read
    return in;
}

// 3000 pairs: 120 KB of traces, 72 KB of records in each record file.
CallInputs large_box_inputs(const TempDir& dir) {
    CallInputs in = box_inputs(dir);
    in.a.values.assign(3000, 1);
    in.b.values.assign(3000, 4);
    return in;
}

// 120 KB of correlation values (linear_acf_random: L lags, NaN past N).
CallInputs large_lag_inputs(const TempDir& dir) {
    CallInputs in = region_inputs(dir);
    in.levels = 30000;
    return in;
}

// 120 KB of correlation values.
CallInputs large_region_inputs(const TempDir& dir) {
    CallInputs in = region_inputs(dir);
    in.m = 30000;
    return in;
}

const std::vector<std::string> kWorkingArrayMessages = {
    "\n Failed to allocate twave", "\n Failed to allocate twave", "\n Failed to allocate tpwave",
    "\n Failed to allocate twave3", "\n Failed to allocate tpwave3", "\n Failed to allocate twave2",
    "\n Failed to allocate tpwave2"};

// linear_acf_random and linear_acf: the record has no message.
const std::vector<std::string> kLagArrayMessages = {"\n Failed to allocate twave", "\n Failed to allocate twave",
                                                    "\n Failed to allocate tpwave"};

// The FrameStack's messages, then the window's.
const std::vector<std::string> kFrameSetMessages = {
    "\nFailed to allocate the rows of the array", "\nFailed to allocate the columns of the array",
    "\nFailed to allocate the rows of the array", "\nFailed to allocate the columns of the array"};

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {Function::tif_program_s, box_inputs, joined(kFrameSetMessages, kWorkingArrayMessages),
         {&CallInputs::trace, &CallInputs::correlation, &CallInputs::error}, large_box_inputs},
        {Function::tif_program, box_inputs, joined(kFrameSetMessages, kWorkingArrayMessages),
         {&CallInputs::trace, &CallInputs::correlation}, large_box_inputs},
        {Function::randomshape_program, region_inputs, joined(kFrameSetMessages, kWorkingArrayMessages),
         {&CallInputs::trace, &CallInputs::correlation}, large_region_inputs},
        // The FrameStack's messages, the mean accumulator's, the window's.
        {Function::all_tif_corr, mean_inputs,
         {"\nFailed to allocate the rows of the array", "\nFailed to allocate the columns of the array",
          "\nFailed to allocate the rows of the array", "\nFailed to allocate the rows of the array",
          "\nFailed to allocate the columns of the array"},
         {&CallInputs::mean}, large_mean_inputs},
        {Function::linear_acf_random, region_inputs, joined(kFrameSetMessages, kLagArrayMessages),
         {&CallInputs::trace, &CallInputs::correlation}, large_lag_inputs},
        {Function::linear_acf, box_inputs, joined(kFrameSetMessages, kLagArrayMessages),
         {&CallInputs::trace, &CallInputs::correlation}, large_box_inputs, survives_dump_faults},
    };
    return all;
}

void PrintTo(const Case& c, std::ostream* os) { *os << function_name(c.function); }

std::string case_name(const testing::TestParamInfo<Case>& info) { return function_name(info.param.function); }

// What one run saw.
struct RunResult {
    CallOutcome outcome;
    std::string out;  // everything printed
};

// A run with `arm` applied after fault::start(); checks everything that holds
// for every run, failed or not. `expect_failure` false: the run must succeed.
RunResult checked_run(const Case& c, const std::function<void()>& arm, bool expect_failure, const std::string& label) {
    SCOPED_TRACE(label);
    TempDir dir;
    const CallInputs in = c.inputs(dir);
    BoundHost host;
    arm();  // a NewHandle failure is armed on the host below
    RunResult run;
    const int fds = open_fd_count();
    const long live = xop::live_allocations();
    testing::internal::CaptureStdout();
    run.outcome = run_call(host, c.function, in);
    run.out = testing::internal::GetCapturedStdout();
    xop::fault::stop();
    EXPECT_EQ(open_fd_count(), fds) << "a file stayed open";
    EXPECT_EQ(xop::live_allocations(), live) << "memory stayed allocated";
    const xophost::HandleLedger& ledger = host.ledger();
    EXPECT_EQ(ledger.disposed_twice, 0);
    EXPECT_EQ(ledger.invalid_uses, 0);
    const bool string_result = c.function != Function::all_tif_corr;
    if (!expect_failure) {
        EXPECT_EQ(run.outcome.code, 0) << run.out;
        EXPECT_EQ(ledger.disposed, static_cast<int>(run.outcome.strings.size()));
        if (string_result && run.outcome.result != nullptr) host.take_over(run.outcome.result);
        EXPECT_TRUE(host.live_handles().empty());
        return run;
    }
    EXPECT_NE(run.outcome.code, 0);
    // The reason is the last line printed, and the only one (code 1, no
    // memory for the file, prints none).
    const std::string reason = "\nstackcorr error " + std::to_string(run.outcome.code) + ": ";
    const std::size_t at = run.out.rfind(reason);
    printed_its_reason(run.out, run.outcome.code);
    if (at != std::string::npos) {
        EXPECT_EQ(run.out.find('\n', at + 1), run.out.size() - 1) << run.out;
        EXPECT_EQ(run.out.find("\nstackcorr error "), at) << run.out;
    }
    // Nothing of the host's disposed of, nothing of the plug-in's left.
    EXPECT_EQ(ledger.disposed, ledger.created_by_plugin);
    EXPECT_EQ(host.live_handles(), run.outcome.strings);
    if (string_result) {
        EXPECT_EQ(run.outcome.result, nullptr);
    } else {
        EXPECT_TRUE(std::isnan(run.outcome.number));
    }
    return run;
}

xop::fault::Counts clean_counts(const Case& c, int& new_handle_calls) {
    TempDir dir;
    const CallInputs in = c.inputs(dir);
    BoundHost host;
    testing::internal::CaptureStdout();
    xop::fault::start();
    const CallOutcome out = run_call(host, c.function, in);
    const xop::fault::Counts counts = xop::fault::counts();
    xop::fault::stop();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.code, 0) << printed;
    if (out.result != nullptr) host.take_over(out.result);
    new_handle_calls = host.new_handle_calls();
    return counts;
}

class FaultWalk : public testing::TestWithParam<Case> {};

TEST_P(FaultWalk, CleanRunPassesEveryKindOfPoint) {
    int new_handles = 0;
    const xop::fault::Counts counts = clean_counts(GetParam(), new_handles);
    EXPECT_GT(counts[static_cast<std::size_t>(Point::allocation)], 0);
    EXPECT_GT(counts[static_cast<std::size_t>(Point::file_open)], 1);  // the stack and an output
    EXPECT_GT(counts[static_cast<std::size_t>(Point::file_read)], 0);
    EXPECT_GT(counts[static_cast<std::size_t>(Point::file_seek)], 1);
    EXPECT_GT(counts[static_cast<std::size_t>(Point::file_write)], 0);
    EXPECT_GT(counts[static_cast<std::size_t>(Point::file_close)], 1);
    // The same call with the seam counting but not armed, and not counting at
    // all, succeeds with a clean ledger.
    checked_run(GetParam(), [] {}, false, "inert");
    checked_run(GetParam(), [] { xop::fault::start(); }, false, "counting");
}

TEST_P(FaultWalk, EveryPointFailsCleanly) {
    const Case& c = GetParam();
    int new_handles = 0;
    const xop::fault::Counts counts = clean_counts(c, new_handles);
    // The allocation message each failing allocation printed last, in order.
    std::vector<std::string> seen;
    for (std::size_t kind = 0; kind < xop::fault::kPointKinds; ++kind) {
        const auto point = static_cast<Point>(kind);
        for (long n = 1; n <= counts[kind]; ++n) {
            const std::string label = print_point(point) + " " + std::to_string(n) + " of " + std::to_string(counts[kind]);
            const bool survives = c.survives(point, n);
            const RunResult run = checked_run(
                c,
                [point, n] {
                    xop::fault::start();
                    xop::fault::arm(point, n);
                },
                !survives, label);
            if (survives) {
                if (point == Point::file_open) {
                    EXPECT_NE(run.out.find("\nFailed to open the file"), std::string::npos) << label;
                }
                continue;
            }
            if (point == Point::allocation) {
                EXPECT_TRUE(run.outcome.code == xop::kNoMemory || run.outcome.code == xop::kTiffTooLargeOrNoMemory ||
                            run.outcome.code == xop::kFrameStackNoMemory)
                    << label << ": " << run.outcome.code;
                // The allocation message printed last in this run, if any.
                std::size_t last_at = std::string::npos;
                const std::string* last = nullptr;
                for (const std::string& m : c.allocation_messages) {
                    const std::size_t at = run.out.rfind(m);
                    // At one position the longer message wins ("twave3" over "twave").
                    if (at != std::string::npos &&
                        (last_at == std::string::npos || at > last_at || (at == last_at && m.size() > last->size()))) {
                        last_at = at;
                        last = &m;
                    }
                }
                if (last != nullptr) seen.push_back(*last);
            }
            if (point == Point::file_write) {
                EXPECT_EQ(run.outcome.code, xop::kOutputWriteFailed) << label;
            }
            if (point == Point::file_seek) {
                // The input stack's positionings, or an output's.
                EXPECT_TRUE(run.outcome.code == xop::kTiffSeekFailed || run.outcome.code == xop::kOutputWriteFailed)
                    << label << ": " << run.outcome.code;
            }
            if (point == Point::file_close) {
                // The input stack's close, or an output's.
                EXPECT_TRUE(run.outcome.code == xop::kTiffCloseFailed || run.outcome.code == xop::kOutputWriteFailed)
                    << label << ": " << run.outcome.code;
            }
        }
    }
    // The expected messages, in their order, among those the walk printed.
    std::size_t next = 0;
    for (const std::string& m : seen) {
        if (next < c.allocation_messages.size() && m == c.allocation_messages[next]) ++next;
    }
    EXPECT_EQ(next, c.allocation_messages.size()) << "allocation messages missing or out of order";
}

TEST_P(FaultWalk, DiskFullFromEveryWriteOn) {
    const Case& c = GetParam();
    int new_handles = 0;
    const long writes = clean_counts(c, new_handles)[static_cast<std::size_t>(Point::file_write)];
    for (long n = 1; n <= writes; ++n) {
        const RunResult run = checked_run(
            c,
            [n] {
                xop::fault::start();
                xop::fault::arm(Point::file_write, n, true);
            },
            true, "full from write " + std::to_string(n));
        EXPECT_EQ(run.outcome.code, xop::kOutputWriteFailed);
    }
}

TEST_P(FaultWalk, EveryNewHandleFailsCleanly) {
    const Case& c = GetParam();
    int new_handles = 0;
    clean_counts(c, new_handles);
    for (int n = 0; n < new_handles; ++n) {
        TempDir dir;
        const CallInputs in = c.inputs(dir);
        BoundHost host;
        host.fail_new_handle(n);
        const long live = xop::live_allocations();
        testing::internal::CaptureStdout();
        const CallOutcome out = run_call(host, c.function, in);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.code, xop::kNoMemory) << printed;
        EXPECT_EQ(host.ledger().new_handle_failures, 1);
        EXPECT_EQ(host.ledger().disposed, host.ledger().created_by_plugin);
        EXPECT_EQ(host.live_handles(), out.strings);
        EXPECT_EQ(out.result, nullptr);
        EXPECT_EQ(xop::live_allocations(), live);
    }
}

// The real devices: every output in turn is /dev/full.
TEST_P(FaultWalk, DevFullFailsEveryOutput) {
    const Case& c = GetParam();
    for (std::string CallInputs::*role : c.outputs) {
        Case aimed = c;
        aimed.inputs = [&c, role](const TempDir& dir) {
            CallInputs in = c.inputs(dir);
            in.*role = "/dev/full";
            return in;
        };
        const RunResult run = checked_run(aimed, [] {}, true, "/dev/full");
        EXPECT_EQ(run.outcome.code, xop::kOutputWriteFailed) << run.out;
    }
}

// An output path that names the stack, by another spelling or through a hard
// link, or two outputs naming one file: refused before any file is created,
// the stack untouched.
TEST_P(FaultWalk, OutputPathsNamingTheStackOrEachOtherAreRefused) {
    const Case& c = GetParam();
    std::vector<std::function<void(CallInputs&, const TempDir&)>> clashes;
    for (std::string CallInputs::*role : c.outputs) {
        clashes.push_back([role](CallInputs& in, const TempDir& dir) { in.*role = dir.file("./sub/../stack.tif"); });
        clashes.push_back([role](CallInputs& in, const TempDir& dir) {
            std::filesystem::create_hard_link(in.stack, dir.file("link.tif"));
            in.*role = dir.file("link.tif");
        });
        for (std::string CallInputs::*other : c.outputs) {
            if (other != role) clashes.push_back([role, other](CallInputs& in, const TempDir&) { in.*other = in.*role; });
        }
    }
    for (std::size_t i = 0; i < clashes.size(); ++i) {
        Case aimed = c;
        aimed.inputs = [&](const TempDir& dir) {
            std::filesystem::create_directory(dir.file("sub"));
            CallInputs in = c.inputs(dir);
            clashes[i](in, dir);
            return in;
        };
        const RunResult run = checked_run(aimed, [] {}, true, "clash " + std::to_string(i));
        EXPECT_EQ(run.outcome.code, xop::kOutputPathClash) << run.out;
    }
    // The stack survives and no output appears (checked in a folder of our own).
    TempDir dir;
    std::filesystem::create_directory(dir.file("sub"));
    CallInputs in = c.inputs(dir);
    const std::string before = read_file(in.stack);
    in.*c.outputs.front() = dir.file("sub/../stack.tif");
    BoundHost host;
    testing::internal::CaptureStdout();
    EXPECT_EQ(run_call(host, c.function, in).code, xop::kOutputPathClash);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file(in.stack), before);
    // linear_acf dumps its index lists before it looks at the paths.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (c.function == Function::linear_acf && (name == "array.txt" || name == "array1.txt")) continue;
        files += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(files, 1u) << "an output was created";
}

// m and L that ask for terabytes of records end the call with the no-memory
// code, as where malloc fails (found by fuzzing tif_program_s: m = 2^31 - 1
// and L = 100 ask for 434 GB; AddressSanitizer gives up on such a block, so
// the seam's limit stands in for the machine's).
TEST_P(FaultWalk, ParametersAskingForTerabytesEndWithNoMemory) {
    const Case& c = GetParam();
    if (c.function == Function::all_tif_corr) GTEST_SKIP() << "no numeric parameter";
    Case aimed = c;
    aimed.inputs = [&c](const TempDir& dir) {
        CallInputs in = c.inputs(dir);
        if (c.function == Function::tif_program_s || c.function == Function::tif_program) {
            in.m = 2147483647;
            in.levels = 100;
        } else {
            in.levels = 2147483647;
        }
        return in;
    };
    xop::fault::limit_allocations(std::size_t{64} << 20);
    const RunResult run = checked_run(aimed, [] {}, true, "huge records");
    xop::fault::limit_allocations(SIZE_MAX);
    EXPECT_EQ(run.outcome.code, xop::kNoMemory) << run.out;
}

// Points the outputs of `in` into `folder`, keeping their names.
CallInputs outputs_into(CallInputs in, const Case& c, const std::string& folder) {
    for (std::string CallInputs::*role : c.outputs) {
        in.*role = folder + "/" + std::filesystem::path(in.*role).filename().string();
    }
    return in;
}

// A file system of 16 KiB: the outputs run out of room part-way.
class SmallFileSystem {
public:
    explicit SmallFileSystem(const std::string& at) : at_(at) {
        std::filesystem::create_directory(at_);
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=16k") == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount(at_.c_str());
    }
    bool mounted() const { return mounted_; }

private:
    std::string at_;
    bool mounted_ = false;
};

TEST_P(FaultWalk, FileSystemRunsOutOfRoom) {
    const Case& c = GetParam();
    TempDir dir;
    SmallFileSystem small(dir.file("small"));
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    Case aimed = c;
    aimed.inputs = [&c, &dir](const TempDir& call_dir) {
        return outputs_into(c.large_inputs(call_dir), c, dir.file("small"));
    };
    const RunResult run = checked_run(aimed, [] {}, true, "16 KiB file system");
    EXPECT_EQ(run.outcome.code, xop::kOutputWriteFailed) << run.out;
}

// The body of the child: the exit status says what went wrong (0: nothing).
[[noreturn]] void call_with_size_limit(const Case& c, const CallInputs& in) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::_Exit(10);
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{8192, 8192};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(11);
    BoundHost host;
    const int fds = open_fd_count();
    const long live = xop::live_allocations();
    const CallOutcome out = run_call(host, c.function, in);
    if (out.code != xop::kOutputWriteFailed) std::_Exit(12);
    if (open_fd_count() != fds) std::_Exit(13);
    if (xop::live_allocations() != live) std::_Exit(14);
    if (host.live_handles() != out.strings || host.ledger().disposed != host.ledger().created_by_plugin) {
        std::_Exit(15);
    }
    std::_Exit(0);
}

// The same with a file size limit (RLIMIT_FSIZE) in a child process: writes
// past 8 KiB fail with EFBIG (SIGXFSZ ignored).
TEST_P(FaultWalk, FileSizeLimit) {
    const Case& c = GetParam();
    TempDir dir;
    const CallInputs in = c.large_inputs(dir);
    EXPECT_EXIT(call_with_size_limit(c, in), testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(AllFunctions, FaultWalk, testing::ValuesIn(cases()), case_name);

}  // namespace
