/*
 * Reads raw word files, rebuilds the console text a lag call should print, and checks a call's
 * JSON report and its conduct when memory runs out. The two out-of-memory helpers work as a pair:
 * transcripts_failing_each_allocation repeats one call with a later allocation failing each time,
 * and expect_trace_allocation_messages looks in that ordered list for four runs in a row. Failed
 * checks are recorded with gtest, so the helpers must run inside a test.
 */
#include "tests/support/lag_call_support.h"

#include <gtest/gtest.h>

#include "core/report/result_codes.h"
#include "core/system/call_memory.h"
#include "core/system/fault_injection.h"
#include "tests/support/analysis_calls.h"

namespace testing_support {

std::vector<uint32_t> read_words(const std::string& path) {
    const std::string bytes = read_file(path);
    // A size that is not a multiple of 4 fails the test without stopping it; the division below
    // then drops the 1 to 3 odd bytes at the end.
    EXPECT_EQ(bytes.size() % 4, 0u) << path;
    std::vector<uint32_t> words(bytes.size() / 4);
    for (std::size_t i = 0; i < words.size(); ++i) {
        uint32_t w = 0;
        // The highest byte goes in first and the later ones shift it up, so the machine's own byte
        // order does not matter: bytes 01 02 00 00 give 0x0201 = 513. Without the unsigned cast a
        // byte of 0x80 or more could be sign-extended over the upper bits.
        for (int b = 3; b >= 0; --b) w = (w << 8) | static_cast<unsigned char>(bytes[4 * i + static_cast<std::size_t>(b)]);
        words[i] = w;
    }
    return words;
}

std::string lag_reader_transcript(int counter) {
    const std::string allocation = "\nSucessfully allocated the rows of the array\n the entire array is allocated";
    return "byteorder = 0x4949\n\nThe value of counter = " + std::to_string(counter) + allocation + allocation;
}

void expect_clean_success(const nlohmann::json& j, const std::string& result) {
    EXPECT_EQ(j["code"], 0);
    EXPECT_EQ(j["called"], "direct");
    EXPECT_EQ(j["result"], result);
    EXPECT_TRUE(j["faults"].empty()) << j["faults"];
    const nlohmann::json& l = j["ledger"];
    // The handles must balance: 3 inputs and 1 result created, 3 disposed of and 1 handed over.
    EXPECT_EQ(l["created_by_host"], 3);
    EXPECT_EQ(l["created_by_plugin"], 1);
    EXPECT_EQ(l["disposed"], 3);
    EXPECT_EQ(l["handed_over"], 1);
    EXPECT_EQ(l["disposed_twice"], 0);
    EXPECT_EQ(l["left_behind"], 0);
    EXPECT_EQ(l["invalid_uses"], 0);
}

void expect_clean_failure(const nlohmann::json& j, int code) {
    EXPECT_EQ(j["code"], code);
    EXPECT_TRUE(j["result"].is_null());
    EXPECT_TRUE(j["faults"].empty()) << j["faults"];
    const nlohmann::json& l = j["ledger"];
    EXPECT_EQ(l["handed_over"], 0);
    EXPECT_EQ(l["disposed_twice"], 0);
    EXPECT_EQ(l["left_behind"], 0);
    EXPECT_EQ(l["invalid_uses"], 0);
    // The only handle the plug-in may dispose of is the result string it made.
    EXPECT_EQ(l["disposed"], l["created_by_plugin"]);
}

std::vector<std::string> transcripts_failing_each_allocation(const xop::CallTable& table,
                                                             int32_t (*function)(void*), const LagCallInput& input) {
    CallInputs in;
    in.stack = input.paths.at(0);
    in.correlation = input.paths.at(1);
    in.trace = input.paths.at(2);
    in.first = 1;
    in.last = input.last;
    in.side = input.p7;  // parameter 7: the side of linear_acf, unused in linear_acf_random
    in.levels = input.lags;
    in.a = {4, input.wave9};
    in.b = {4, input.wave10};
    std::vector<std::string> transcripts;
    for (long n = 0;; ++n) {
        BoundHost host;
        CallBlock p = make_block(host, table.params, in);
        // Counted after the host and the block are built, and the fault is armed later still, so
        // the setup neither shows up as a leak nor suffers the failure.
        const long live = xop::live_allocations();
        testing::internal::CaptureStdout();
        xop::fault::start();
        // n starts at 0 and the armed count at 1, so the run with n = 2 arms 3. Once n reaches the
        // number of allocations the call makes, none fails and the call can return kOk.
        xop::fault::arm(xop::fault::Point::allocation, n + 1);
        const int32_t code = function(p.data());
        xop::fault::stop();
        transcripts.push_back(testing::internal::GetCapturedStdout());
        EXPECT_EQ(xop::live_allocations(), live) << "allocation " << n << " failing";
        EXPECT_EQ(host.ledger().disposed_twice, 0);
        EXPECT_EQ(host.ledger().invalid_uses, 0);
        if (code == xop::kOk) {
            EXPECT_EQ(host.live_handles().size(), 1u);  // the result string
            break;
        }
        EXPECT_EQ(host.live_handles().size(), 3u) << "allocation " << n << " failing";  // the inputs, untouched
        // Ends the loop after 1001 runs when the call fails whatever is armed.
        if (n >= 1000) {
            ADD_FAILURE() << "the call never succeeds";
            break;
        }
    }
    return transcripts;
}

void expect_trace_allocation_messages(const std::vector<std::string>& transcripts, const std::string& before) {
    // The record and the three arrays are allocated one after the other,
    // right after the window: the four runs from the one whose failing
    // allocation is the record.
    const std::string record_lost = before + "\nstackcorr error 9030: no memory for the correlation record ";
    std::size_t first = 0;
    while (first < transcripts.size() && transcripts[first].rfind(record_lost, 0) != 0) ++first;
    // Keeps first + 3 a valid index, and also catches a search that ran off the end. A failed
    // ASSERT leaves this function only; the caller carries on.
    ASSERT_LE(first + 4, transcripts.size()) << "no run fails at the correlation record";
    const char* lost[] = {"correlation record", "working array twave", "working array tpwave32",
                          "working array tpwave"};
    const std::string shown[] = {"", "\n Failed to allocate twave", "\n Failed to allocate twave",
                                 "\n Failed to allocate tpwave"};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string expected = before + shown[i] + "\nstackcorr error 9030: no memory for the " + lost[i] + " ";
        // Only the beginning is compared, since the refusal goes on after the array's name.
        EXPECT_EQ(transcripts[first + i].substr(0, expected.size()), expected);
    }
}

}  // namespace testing_support
