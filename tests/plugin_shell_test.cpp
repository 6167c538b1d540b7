/*
 * Exercises the plug-in shell inside the test process, against a bound host and with a fake
 * analysis linked in as function 0. The message tests run xop_main first, because that call
 * installs the entry through which they then post messages, reading each answer back from the host
 * record. The xstrcat1 tests skip the messages, call the function on a parameter block and compare
 * the host's ledger of handles with what the call should have made and disposed of.
 */
#include "core/xop/plugin_shell.h"

#include <gtest/gtest.h>

#include "core/report/result_codes.h"
#include "core/xop/xop_toolkit.h"
#include "tests/support/test_support.h"

using namespace xop;
using testing_support::BoundHost;

namespace {

// Global to the program, so a test that reads the count sets it back to 0 first.
int g_function0_calls = 0;

// The block of a function of two strings with a numeric result.
struct FakeParams {
    // Parameters lie last to first with the result behind them, the order in which the host packs
    // a block.
    Handle p2;
    Handle p1;
    double result;
};

int32_t fake_analysis(FakeParams* p) {
    ++g_function0_calls;
    // The result goes out through the block and the code through the return value; 42.5 and 7
    // differ so that a test can tell the two paths apart.
    p->result = 42.5;
    return 7;
}

// The answer of the shell's message routine to one message.
intptr_t send(BoundHost& host, int32_t message, std::initializer_list<intptr_t> items) {
    // The message and its items must be in the record before the entry runs, since the entry takes
    // no arguments.
    host.begin_message(message, items);
    host.record().result = -1;  // the routine must answer every message
    host.record().entry();
    return host.record().result;
}

}  // namespace

// The shell under test hands out this function 0.
XOPDirectFunction xop::function0_address() { return &direct_entry<&fake_analysis>; }

TEST(PluginMain, RefusesHostsOlderThanIgor2AndRegistersTheEntryEitherWay) {
    // 199 and 200 lie on either side of the limit, and -5 would pass if the version were compared
    // as unsigned.
    for (auto [version, answer] : {std::pair{199, kErrOldIgor}, std::pair{200, kOk}, std::pair{900, kOk},
                                   std::pair{-5, kErrOldIgor}}) {
        BoundHost host(version);
        host.record().result = -1;
        // A refusal shows only in the record's result; the return value is 0 for old hosts too.
        EXPECT_EQ(xop_main(host.record_handle()), 0) << version;
        EXPECT_EQ(host.record().result, answer) << version;
        EXPECT_EQ(host.record().entry, &plugin_entry) << version;
        EXPECT_EQ(igorVersion, version);
    }
}

TEST(PluginEntry, FuncaddrsHandsOutFunctionZeroOnly) {
    BoundHost host;
    xop_main(host.record_handle());
    const intptr_t address = send(host, XOP_MSG_FUNCADDRS, {0});
    EXPECT_EQ(address, reinterpret_cast<intptr_t>(&direct_entry<&fake_analysis>));
    // Index 1 is xstrcat1, which has no direct address and is reached by XOP_MSG_FUNCTION instead.
    EXPECT_EQ(send(host, XOP_MSG_FUNCADDRS, {1}), 0);
    EXPECT_EQ(send(host, XOP_MSG_FUNCADDRS, {2}), 0);
    EXPECT_EQ(send(host, XOP_MSG_FUNCADDRS, {-1}), 0);

    // The address is called as the host calls it: one untyped block pointer.
    FakeParams block{};
    g_function0_calls = 0;
    EXPECT_EQ(reinterpret_cast<XOPDirectFunction>(address)(&block), 7);
    EXPECT_EQ(g_function0_calls, 1);
    EXPECT_EQ(block.result, 42.5);
}

TEST(PluginEntry, FunctionMessageReachesXstrcat1Only) {
    BoundHost host;
    xop_main(host.record_handle());
    // The block starts with p2, so "ab" is p1 and the joined text is "abcd".
    XstrcatParams block{host.new_string("cd"), host.new_string("ab"), nullptr};
    g_function0_calls = 0;
    EXPECT_EQ(send(host, XOP_MSG_FUNCTION, {0, reinterpret_cast<intptr_t>(&block)}), kErrUnknownFunction);
    EXPECT_EQ(send(host, XOP_MSG_FUNCTION, {2, reinterpret_cast<intptr_t>(&block)}), kErrUnknownFunction);
    EXPECT_EQ(g_function0_calls, 0);
    EXPECT_EQ(host.ledger().disposed, 0);
    EXPECT_EQ(block.result, nullptr);

    EXPECT_EQ(send(host, XOP_MSG_FUNCTION, {1, reinterpret_cast<intptr_t>(&block)}), kOk);
    ASSERT_NE(block.result, nullptr);
    EXPECT_EQ(host.handle_bytes(block.result), "abcd");
}

TEST(PluginEntry, AnswersOtherMessagesWithZero) {
    BoundHost host;
    xop_main(host.record_handle());
    for (int32_t message : {0, 1, 13, 16, 99}) EXPECT_EQ(send(host, message, {0, 0}), 0) << message;
    EXPECT_EQ(host.ledger().created_by_plugin, 0);
}

TEST(Xstrcat1, JoinsP1ThenP2AndDisposesOfBoth) {
    struct Case {
        std::string p1, p2;
    };
    // The length 3 keeps the NUL inside the first string, so a join that stopped at a terminator
    // would lose the b; the right result has 4 bytes.
    for (const Case& c : {Case{"ab", "cd"}, Case{"", "x"}, Case{"x", ""}, Case{"", ""},
                          Case{std::string("a\0b", 3), "\xff"}}) {
        BoundHost host;
        XstrcatParams block{host.new_string(c.p2), host.new_string(c.p1), nullptr};
        ASSERT_EQ(xstrcat1(&block), kOk);
        EXPECT_EQ(host.handle_bytes(block.result), c.p1 + c.p2);
        EXPECT_FALSE(host.is_live(block.p1));
        EXPECT_FALSE(host.is_live(block.p2));
        EXPECT_EQ(host.ledger().created_by_plugin, 1);
        EXPECT_EQ(host.ledger().disposed, 2);
        EXPECT_EQ(host.ledger().disposed_twice, 0);
        EXPECT_EQ(host.live_handles(), std::vector<Handle>{block.result});
    }
}

TEST(Xstrcat1, MissingInputStringDisposesOfNothing) {
    BoundHost host;
    Handle s = host.new_string("ab");
    // The same handle s serves several blocks, which works only because a refused call leaves it
    // alive.
    for (XstrcatParams block : {XstrcatParams{nullptr, s, nullptr}, XstrcatParams{s, nullptr, nullptr},
                                XstrcatParams{nullptr, nullptr, nullptr}}) {
        EXPECT_EQ(xstrcat1(&block), kErrNoInputString);
        EXPECT_EQ(block.result, nullptr);
    }
    EXPECT_EQ(xstrcat1(nullptr), kErrNoInputString);
    EXPECT_TRUE(host.is_live(s));
    EXPECT_EQ(host.ledger().disposed, 0);
    EXPECT_EQ(host.ledger().created_by_plugin, 0);
}

TEST(Xstrcat1, NoMemoryForTheResultDisposesOfNothing) {
    BoundHost host;
    XstrcatParams block{host.new_string("cd"), host.new_string("ab"), nullptr};
    // Set once both inputs exist, so the allocation that fails is the one for the result.
    host.fail_new_handle(0);
    EXPECT_EQ(xstrcat1(&block), kNoMemory);
    EXPECT_EQ(block.result, nullptr);
    EXPECT_TRUE(host.is_live(block.p1));
    EXPECT_TRUE(host.is_live(block.p2));
    EXPECT_EQ(host.ledger().disposed, 0);
    EXPECT_EQ(host.live_handles().size(), 2u);
}
