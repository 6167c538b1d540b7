// Helpers for the tests of the linear-lag calls: their raw output files and
// the host's report of a call.
#pragma once

#include <nlohmann/json.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "core/call/call_table.h"
#include "tests/support/test_support.h"

namespace testing_support {

// A file of little-endian 32-bit words (trace or correlation file).
std::vector<uint32_t> read_words(const std::string& path);

// The console output of the reader and the window for a stack of `counter`
// frames, as the regionlag and boxlag plug-ins print it (no header lines).
std::string lag_reader_transcript(int counter);

// The host's JSON report: code 0, the expected result string, and a ledger
// with the three input strings disposed of and the result handed over.
void expect_clean_success(const nlohmann::json& j, const std::string& result);
// Code `code`, no result, no input disposed of by the plug-in and nothing
// left behind.
void expect_clean_failure(const nlohmann::json& j, int code);

// Calls a lag function in this process, with allocation n of the call
// failing, for n = 0, 1, ... until the call succeeds: each time on a fresh
// host and a ParamBlock of the function's layout (the stack, correlation and
// trace paths from `paths`, first 1, last `last`, parameter 7 `p7`, L
// `lags`, waves of type 4). Checks that every failed call
// released all it allocated, disposed of nothing and left only the inputs,
// and that the call that succeeded left only the result string. Returns the
// transcripts, the successful call's last.
struct LagCallInput {
    std::vector<std::string> paths;  // stack, correlation, trace
    double last = 1, p7 = 0, lags = 1;
    std::vector<double> wave9, wave10;
};
std::vector<std::string> transcripts_failing_each_allocation(const xop::CallTable& table,
                                                             int32_t (*function)(void*), const LagCallInput& input);

// Checks the last four failed calls of those transcripts: the correlation
// record (no message of its own), twave, tpwave32 (with twave's words) and
// tpwave, each after `before` and ending with the no-memory refusal.
void expect_trace_allocation_messages(const std::vector<std::string>& transcripts, const std::string& before);

}  // namespace testing_support
