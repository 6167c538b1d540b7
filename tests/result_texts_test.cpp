#include "host/result_texts.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <sstream>
#include <string>

#include "core/result_codes.h"
#include "tests/support/test_support.h"

using namespace xophost;

TEST(ResultTexts, EveryCodeOfTheSystemHasItsText) {
    for (int32_t code : {0, 1, 2006, 9001, 9002, 9003, 9004, 9005, 9006, 9007, 9008, 9009, 9010, 9011, 9012, 9013,
                         9014, 9015, 9016, 9017, 9020, 9021, 9022, 9023, 9024, 9025, 9026, 9027, 9028, 9029, 9030, 9031,
                         9032, 9033}) {
        EXPECT_NE(result_code_text(code), nullptr) << code;
    }
    EXPECT_STREQ(result_code_text(xop::kTiffNoImage), "the TIFF file holds no image");
    EXPECT_EQ(result_code_text(9018), nullptr);
}

TEST(ResultTexts, PluginCodesTakeThePluginsMessages) {
    const std::vector<std::string> messages = {"one", "two", "three"};
    EXPECT_EQ(result_text(10001, messages), "one");
    EXPECT_EQ(result_text(10003, messages), "three");
    EXPECT_EQ(result_text(10004, messages), "the plug-in's message table has no text for this code");
    EXPECT_EQ(result_text(2006, messages), "PATH_TOO_LONG: a path of 1024 bytes or more");
    EXPECT_EQ(result_text(-3, messages), "unknown result code");
}

// The README's table of result codes lists every code the host has a text for,
// with that text, and no other code below 10001.
TEST(ResultTexts, ReadmeTableMatchesTheHostsTexts) {
    const std::string readme = testing_support::read_file(std::string(STACKCORR_TEST_DATA) + "/../../README.md");
    const std::size_t section = readme.find("\n## Result codes\n");
    ASSERT_NE(section, std::string::npos);
    const std::size_t end = readme.find("\n## ", section + 1);
    std::istringstream lines(readme.substr(section, end == std::string::npos ? std::string::npos : end - section));
    std::map<int32_t, std::string> table;
    for (std::string line; std::getline(lines, line);) {
        // "| code | text |"
        if (line.size() < 4 || line[0] != '|' || !std::isdigit(static_cast<unsigned char>(line[2]))) continue;
        const std::size_t bar = line.find(" | ", 2);
        ASSERT_NE(bar, std::string::npos) << line;
        const int32_t code = std::stoi(line.substr(2, bar - 2));
        std::string text = line.substr(bar + 3);
        if (text.size() >= 2 && text.compare(text.size() - 2, 2, " |") == 0) text.resize(text.size() - 2);
        EXPECT_TRUE(table.emplace(code, text).second) << "code " << code << " listed twice";
    }
    for (int32_t code = 0; code <= 10000; ++code) {
        const char* text = result_code_text(code);
        const auto row = table.find(code);
        if (text == nullptr) {
            EXPECT_EQ(row, table.end()) << "the README lists code " << code << ", which has no text";
            continue;
        }
        ASSERT_NE(row, table.end()) << "the README does not list code " << code;
        EXPECT_EQ(row->second, text) << code;
    }
    for (int32_t code : {10001, 10002, 10003}) EXPECT_NE(table.find(code), table.end()) << code;
}
