#include "tests/support/lag_call_support.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace testing_support {

std::vector<uint32_t> read_words(const std::string& path) {
    const std::string bytes = read_file(path);
    EXPECT_EQ(bytes.size() % 4, 0u) << path;
    std::vector<uint32_t> words(bytes.size() / 4);
    for (std::size_t i = 0; i < words.size(); ++i) {
        uint32_t w = 0;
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

}  // namespace testing_support
