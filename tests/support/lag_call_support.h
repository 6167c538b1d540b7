// Helpers for the tests of the linear-lag calls: their raw output files and
// the host's report of a call.
#pragma once

#include <nlohmann/json.hpp>
#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace testing_support
