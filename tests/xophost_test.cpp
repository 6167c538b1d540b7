// xophost end to end, run as its own process on the meanframe plug-in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/support/xophost_run.h"

namespace {

using Outcome = testing_support::XophostOutcome;
using testing_support::run_xophost;

const std::string kPlugin = std::string(STACKCORR_PLUGIN_DIR) + "/meanframe.so";

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

}  // namespace

// Without --json the report goes to standard error and standard output stays empty.
TEST(Xophost, Xstrcat1JoinsItsArguments) {
    const Outcome r = run_xophost({kPlugin, "xstrcat1", "ab", "cd"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "xstrcat1 returned 0: success")) << r.err;
    EXPECT_TRUE(contains(r.err, "result \"abcd\"")) << r.err;
}

TEST(Xophost, JsonReportCarriesCodeResultAndLedger) {
    const Outcome r = run_xophost({"--json", kPlugin, "xstrcat1", "ab", "cd"});
    // Stops here on failure, so that no report is parsed from a failed run.
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json j = r.last_json();
    EXPECT_EQ(j["code"], 0);
    EXPECT_EQ(j["result"], "abcd");
    // xstrcat1 is the plug-in's second function and is reached by message; function 0,
    // all_tif_corr, is called directly in the next test.
    EXPECT_EQ(j["called"], "message");
    const nlohmann::json& l = j["ledger"];
    // The counts have to balance: two arguments made by the host plus one result make 3 created,
    // of which 2 are disposed of, 1 is handed over and 0 are left behind.
    EXPECT_EQ(l["created"], 3);
    EXPECT_EQ(l["created_by_host"], 2);
    EXPECT_EQ(l["disposed"], 2);
    EXPECT_EQ(l["disposed_twice"], 0);
    EXPECT_EQ(l["left_behind"], 0);
    EXPECT_EQ(l["handed_over"], 1);
    EXPECT_TRUE(j["faults"].empty());
}

// A non-zero code from the plug-in gives exit status 1, distinct from the 2 of a usage error. The
// JSON report is still written, with a null result although the function is declared to return a
// double.
TEST(Xophost, FunctionZeroIsCalledDirectlyAndItsCodeReported) {
    const Outcome r = run_xophost({"--json", kPlugin, "all_tif_corr", "absent.tif", "mean.txt"});
    EXPECT_EQ(r.status, 1);
    const nlohmann::json j = r.last_json();
    EXPECT_EQ(j["code"], 9001);
    EXPECT_EQ(j["text"], "the TIFF file does not open");
    EXPECT_EQ(j["called"], "direct");
    EXPECT_TRUE(j["result"].is_null());
    EXPECT_EQ(j["ledger"]["disposed"], 0);
    EXPECT_EQ(j["ledger"]["left_behind"], 0);
    EXPECT_TRUE(j["faults"].empty());
}

// Versions are given in hundredths, so 199 and 200 lie on either side of the 2.0 limit. The
// refusal carries the first message of the plug-in's STR# resource.
TEST(Xophost, HostOlderThanIgor2IsRefusedByMain) {
    const Outcome old = run_xophost({"--igor-version", "199", kPlugin, "xstrcat1", "a", "b"});
    EXPECT_EQ(old.status, 1);
    EXPECT_TRUE(contains(old.err, "10001: BRELDON requires Igor Pro 2.0 or later.")) << old.err;
    EXPECT_EQ(run_xophost({"--igor-version", "200", kPlugin, "xstrcat1", "a", "b"}).status, 0);
}

// tif_program belongs to the boxcorr plug-in, not to meanframe. The names are listed in
// declaration order.
TEST(Xophost, UnknownFunctionListsTheDeclaredNames) {
    const Outcome r = run_xophost({kPlugin, "tif_program", "a"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "declares no function tif_program; it declares: all_tif_corr, xstrcat1")) << r.err;
}

TEST(Xophost, UsageErrorsExitWith2AndSayWhatWasExpected) {
    testing_support::TempDir dir;
    // A file that exists but cannot be loaded; it must give the same message as the absent one in
    // the cases below.
    testing_support::write_file(dir.file("text.so"), "not a plug-in");
    struct Case {
        std::vector<std::string> args;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {{}, "PLUGIN and FUNCTION are needed"},
        {{kPlugin}, "PLUGIN and FUNCTION are needed"},
        {{kPlugin, "xstrcat1", "a"}, "xstrcat1 takes 2 argument(s) (string, string), 1 given"},
        {{kPlugin, "xstrcat1", "a", "b", "c"}, "xstrcat1 takes 2 argument(s) (string, string), 3 given"},
        {{dir.file("text.so"), "xstrcat1", "a", "b"}, "the plug-in does not load"},
        {{dir.file("absent.so"), "xstrcat1", "a", "b"}, "the plug-in does not load"},
        {{"--igor-version", "nine", kPlugin, "xstrcat1", "a", "b"}, "--igor-version needs a whole number"},
        {{"--verbose", kPlugin, "xstrcat1", "a", "b"}, "unknown option --verbose"},
    };
    // Every case must exit with 2, name its own error, repeat the usage line and leave standard
    // output empty, so a script reading that output never takes an error for a report.
    for (const Case& c : cases) {
        const Outcome r = run_xophost(c.args);
        EXPECT_EQ(r.status, 2) << c.expected;
        EXPECT_TRUE(contains(r.err, c.expected)) << r.err;
        EXPECT_TRUE(contains(r.err, "usage: xophost")) << r.err;
        EXPECT_EQ(r.out, "");
    }
}
