/*
 * Drives the built meanframe plug-in through the host classes, the way Igor would: read its
 * declarations, load it into a host, ask for function addresses, send messages and call functions.
 * The plug-in object is shared by the tests while each host is local to its test, so a test loads
 * the plug-in into its own host before it sends or calls anything. Call tests compare the returned
 * code, the faults and the handle ledger. The last test replaces the plug-in with small lambdas
 * that break the ownership rules, to show that the audit notices.
 */
#include "host/plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "core/report/result_codes.h"
#include "core/xop/param_blocks.h"
#include "core/xop/xop_toolkit.h"
#include "tests/support/test_support.h"

using namespace xophost;

namespace {

std::string meanframe_path() { return std::string(STACKCORR_PLUGIN_DIR) + "/meanframe.so"; }

// The plug-in, loaded once for the whole program, as Igor loads it once.
Plugin& meanframe() {
    // Built on first use, so a library that fails to load throws inside the test that asked for it
    // and not before main.
    static Plugin plugin(meanframe_path());
    return plugin;
}

// A successful xstrcat1 gives 2, 1, 2, 1: two inputs made by the host, one result made by the
// plug-in, both inputs disposed of and the result handed over. The last three counters record
// breaches and must be 0 whatever the outcome.
void expect_ledger(const CallLedger& l, int by_host, int by_plugin, int disposed, int handed_over) {
    EXPECT_EQ(l.created_by_host, by_host);
    EXPECT_EQ(l.created_by_plugin, by_plugin);
    EXPECT_EQ(l.disposed, disposed);
    EXPECT_EQ(l.handed_over, handed_over);
    EXPECT_EQ(l.disposed_twice, 0);
    EXPECT_EQ(l.left_behind, 0);
    EXPECT_EQ(l.invalid_uses, 0);
}

}  // namespace

TEST(Plugin, LoadsItsDeclarationsFromTheFile) {
    Plugin& p = meanframe();
    ASSERT_EQ(p.functions().size(), 2u);
    // The position in the declarations is the index that the address and function messages take;
    // an unknown name gives -1.
    EXPECT_EQ(p.find_function("all_tif_corr"), 0);
    EXPECT_EQ(p.find_function("xstrcat1"), 1);
    EXPECT_EQ(p.find_function("tif_program"), -1);
    EXPECT_EQ(p.declarations().messages.size(), 3u);
}

TEST(Plugin, MainAnswersByHostVersion) {
    for (auto [version, answer] : {std::pair{199, xop::kErrOldIgor}, std::pair{200, xop::kOk}}) {
        Host host(version);
        EXPECT_EQ(meanframe().load_into(host), answer) << version;
        // The refusal of version 199 is in load_into's answer, not in what main returns, and the
        // entry is registered in both cases.
        EXPECT_EQ(meanframe().main_return(), 0) << version;
        EXPECT_NE(host.record().entry, nullptr) << version;
    }
}

TEST(Plugin, MessagesReachTheShell) {
    Host host;
    ASSERT_EQ(meanframe().load_into(host), 0);
    EXPECT_NE(meanframe().function_address(host, 0), 0);
    // No address for xstrcat1 means that it has to be called by message, which call_function
    // reports as direct being false.
    EXPECT_EQ(meanframe().function_address(host, 1), 0);
    EXPECT_EQ(meanframe().function_address(host, 2), 0);
    // A null block is enough here, because indexes 0 and 2 are refused by number.
    EXPECT_EQ(meanframe().function_by_message(host, 0, nullptr), xop::kErrUnknownFunction);
    EXPECT_EQ(meanframe().function_by_message(host, 2, nullptr), xop::kErrUnknownFunction);
    EXPECT_EQ(meanframe().send(host, 3, {0}), 0);
}

TEST(Plugin, RefusesFilesThatAreNotPlugins) {
    testing_support::TempDir dir;
    testing_support::write_file(dir.file("x.so"), "not a library");
    EXPECT_THROW(Plugin(dir.file("x.so")), LoadError);
    EXPECT_THROW(Plugin(dir.file("absent.so")), LoadError);
}

TEST(CallFunction, Xstrcat1GoesThroughTheFunctionMessage) {
    Host host;
    ASSERT_EQ(meanframe().load_into(host), 0);
    // Arguments are given p1 first, although the block stores them last to first.
    const CallOutcome out = call_function(host, meanframe(), 1, {std::string("ab"), std::string("cd")});
    EXPECT_EQ(out.code, 0);
    EXPECT_FALSE(out.direct);
    EXPECT_EQ(out.result_string, "abcd");
    EXPECT_TRUE(out.faults.empty()) << testing::PrintToString(out.faults);
    expect_ledger(out.ledger, 2, 1, 2, 1);
    // The text has been copied into the outcome by now, and the handle that held it is no longer
    // live.
    EXPECT_TRUE(host.live_handles().empty());
}

TEST(CallFunction, FailedCallsLeaveTheInputsToTheHost) {
    struct Case {
        const char* what;
        int index;
        std::vector<Argument> args;
        int fail_new_handle;  // -1: none
        int32_t code;
        // A NullString argument gets no handle, so a call with one string and one NULL counts 1
        // here.
        int by_host;
        bool direct;
    };
    const std::vector<Case> cases = {
        {"function 0, a stack that does not open", 0, {std::string("absent.tif"), std::string("m.txt")}, -1, xop::kTiffOpenFailed, 2, true},
        {"NULL p1", 1, {NullString{}, std::string("cd")}, -1, xop::kErrNoInputString, 1, false},
        {"NULL p2", 1, {std::string("ab"), NullString{}}, -1, xop::kErrNoInputString, 1, false},
        {"no memory", 1, {std::string("ab"), std::string("cd")}, 0, xop::kNoMemory, 2, false},
    };
    for (const Case& c : cases) {
        Host host;
        ASSERT_EQ(meanframe().load_into(host), 0);
        // With 0 the plug-in's result allocation fails while both inputs are still made by the
        // host, hence by_host 2 in that case.
        host.fail_new_handle(c.fail_new_handle);
        const CallOutcome out = call_function(host, meanframe(), c.index, c.args);
        EXPECT_EQ(out.code, c.code) << c.what;
        EXPECT_EQ(out.direct, c.direct) << c.what;
        EXPECT_FALSE(out.result_string) << c.what;
        EXPECT_TRUE(out.faults.empty()) << c.what << testing::PrintToString(out.faults);
        // Zero disposals together with no live handles afterwards show that the host, not the
        // plug-in, released the inputs of the failed call.
        expect_ledger(out.ledger, c.by_host, 0, 0, 0);
        EXPECT_TRUE(host.live_handles().empty()) << c.what;
    }
}

TEST(CallFunction, RefusesArgumentsThatDoNotMatchTheDeclaration) {
    Host host;
    ASSERT_EQ(meanframe().load_into(host), 0);
    // In turn: too few arguments, a number where a string is declared, and an index past the two
    // functions.
    EXPECT_THROW(call_function(host, meanframe(), 1, {std::string("a")}), std::invalid_argument);
    EXPECT_THROW(call_function(host, meanframe(), 1, {std::string("a"), 1.0}), std::invalid_argument);
    EXPECT_THROW(call_function(host, meanframe(), 2, {}), std::invalid_argument);
    // The second call has a valid first string, so a handle made for it before the mismatch was
    // found would show up here.
    EXPECT_TRUE(host.live_handles().empty());
}

// The strict host: each breach of the ownership rules is a fault. Here the
// test plays the plug-in, through the toolkit bound to the host.
TEST(CallAudit, ReportsEveryBreach) {
    // Two strings in and a string out, the same layout as XstrcatParams, which lets the block be
    // copied into that struct below.
    const FunctionDecl string_fn{"f", 0xa000, kTypeString, {kTypeString, kTypeString}};
    struct Case {
        const char* what;
        // The audit judges by this code: 0 demands disposed inputs and a new result, and a nonzero
        // code demands untouched inputs and an empty result slot.
        int32_t code;
        std::function<void(xop::XstrcatParams&)> plugin;
        const char* fault;
    };
    const std::vector<Case> cases = {
        {"inputs kept on success", 0, [](xop::XstrcatParams& p) { p.result = xop::NewHandle(1); },
         "string parameter 1 was not disposed of by the successful call"},
        {"input disposed on failure", 9015, [](xop::XstrcatParams& p) { xop::DisposeHandle(p.p2); },
         "string parameter 2 was disposed of by the failed call"},
        {"no result on success", 0,
         [](xop::XstrcatParams& p) {
             xop::DisposeHandle(p.p1);
             xop::DisposeHandle(p.p2);
         },
         "the successful call left the result slot empty"},
        {"input as the result", 0,
         [](xop::XstrcatParams& p) {
             // p1 is live but was made before the call, so it does not count as a result; p2 is
             // disposed of as a correct call would do.
             p.result = p.p1;
             xop::DisposeHandle(p.p2);
         },
         "the result slot does not hold a live handle made by the call"},
        {"result written on failure", 9015, [](xop::XstrcatParams& p) { p.result = xop::NewHandle(0); },
         "the failed call wrote the result slot"},
        {"handle left behind", 9015, [](xop::XstrcatParams&) { xop::NewHandle(4); }, "1 handle(s) left behind"},
        {"double disposal", 9015,
         [](xop::XstrcatParams&) {
             Handle h = xop::NewHandle(4);
             xop::DisposeHandle(h);
             xop::DisposeHandle(h);
         },
         "1 handle(s) disposed of twice"},
        {"size of a dead handle", 9015,
         [](xop::XstrcatParams&) {
             Handle h = xop::NewHandle(4);
             xop::DisposeHandle(h);
             xop::GetHandleSize(h);
         },
         "1 use(s) of a handle or wave that is not live"},
    };
    for (const Case& c : cases) {
        // The lambdas call the toolkit in this process, so it has to be bound to this very host
        // for the ledger to see them.
        testing_support::BoundHost host;
        ParamBlock block(string_fn);
        Handle p1 = host.new_string("ab");
        Handle p2 = host.new_string("cd");
        block.set_string(1, p1);
        block.set_string(2, p2);
        // Created after the inputs and before the lambda runs, so that it can tell the input
        // handles from those the call makes.
        CallAudit audit(host, string_fn, block, {{1, p1}, {2, p2}});
        xop::XstrcatParams params;
        std::memcpy(&params, block.data(), sizeof params);
        c.plugin(params);
        // The lambda worked on a copy; without this copy back the audit would not see what it
        // wrote to the result slot.
        std::memcpy(block.data(), &params, sizeof params);
        const CallOutcome out = audit.finish(c.code);
        // Searched for, not compared with the whole list, since one breach can raise several
        // faults: returning p1 as the result also leaves p1 undisposed.
        EXPECT_NE(std::find(out.faults.begin(), out.faults.end(), c.fault), out.faults.end())
            << c.what << ": " << testing::PrintToString(out.faults);
        // finish leaves no handle live even after a breach, so one case cannot disturb the next.
        EXPECT_TRUE(host.live_handles().empty()) << c.what;
    }
}
