/*
 * Holds the host's result texts against two other listings of the same codes: the macro table of
 * result_codes.h and the Markdown table in docs/plugins.md. The macro table is expanded once into
 * rows, which one test walks to check texts and the last test reuses for the codes above 10000. In
 * between, the choice between the host's own texts and a plug-in's message list is checked on
 * single codes.
 */
#include "host/result_texts.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/report/result_codes.h"
#include "tests/support/test_support.h"

using namespace xophost;

namespace {

struct Row {
    const char* name;
    int32_t code;
    const char* text;
};

// The table of result_codes.h.
const std::vector<Row>& code_table() {
    // Each macro entry becomes one initializer, with `#name` giving the spelling for failure
    // messages, so a code added to the table is tested without a change here.
    static const std::vector<Row> rows = {
#define STACKCORR_RESULT_CODE(name, value, text) {#name, value, text},
        STACKCORR_RESULT_CODES(STACKCORR_RESULT_CODE)
#undef STACKCORR_RESULT_CODE
    };
    return rows;
}

}  // namespace

// Every code below 10001 has a text of its own, which the host reports; the
// codes above take the plug-in's messages, so a text of the host's for them
// would never be shown.
TEST(ResultTexts, EveryCodeOfTheSystemHasItsText) {
    std::set<std::string> texts;
    for (const Row& row : code_table()) {
        SCOPED_TRACE(row.name);
        if (row.code > 10000) {
            EXPECT_EQ(row.text, nullptr);
            continue;
        }
        // Has to stop the test rather than just record a failure: the insert below builds a
        // std::string from this pointer, which must not be null.
        ASSERT_NE(row.text, nullptr);
        EXPECT_STRNE(row.text, "");
        EXPECT_STREQ(result_code_text(row.code), row.text);
        EXPECT_TRUE(texts.insert(row.text).second) << "another code has the text " << row.text;
    }
    EXPECT_STREQ(result_code_text(xop::kTiffNoImage), "the TIFF file holds no image");
    EXPECT_STREQ(result_code_text(xop::kTiffSeekFailed), "the TIFF file cannot be positioned");
    EXPECT_EQ(result_code_text(9019), nullptr);
}

TEST(ResultTexts, PluginCodesTakeThePluginsMessages) {
    const std::vector<std::string> messages = {"one", "two", "three"};
    // Messages count from code 10001, so 10003 is the third and 10004 is one past the end and
    // takes the fallback text.
    EXPECT_EQ(result_text(10001, messages), "one");
    EXPECT_EQ(result_text(10003, messages), "three");
    EXPECT_EQ(result_text(10004, messages), "the plug-in's message table has no text for this code");
    EXPECT_EQ(result_text(2006, messages), "PATH_TOO_LONG: a path of 1024 bytes or more");
    EXPECT_EQ(result_text(-3, messages), "unknown result code");
}

// The table of result codes in docs/plugins.md lists every code the host has a
// text for, with that text, no other code below 10001, and the codes of the
// plug-ins' messages.
TEST(ResultTexts, DocumentedTableMatchesTheHostsTexts) {
    const std::string page = testing_support::read_file(std::string(STACKCORR_TEST_DATA) + "/../../docs/plugins.md");
    const std::size_t section = page.find("\n## Result codes\n");
    ASSERT_NE(section, std::string::npos);
    // Starting one past `section` skips the newline that opens this heading, which would otherwise
    // match again at once.
    const std::size_t end = page.find("\n## ", section + 1);
    std::istringstream lines(page.substr(section, end == std::string::npos ? std::string::npos : end - section));
    std::map<int32_t, std::string> table;
    for (std::string line; std::getline(lines, line);) {
        // "| code | text |"
        if (line.size() < 4 || line[0] != '|' || !std::isdigit(static_cast<unsigned char>(line[2]))) continue;
        const std::size_t bar = line.find(" | ", 2);
        ASSERT_NE(bar, std::string::npos) << line;
        // In "| 2006 | text |" `bar` is 6, so the code is the 4 characters from 2 and the text
        // starts at 9, with the closing " |" cut off below.
        const int32_t code = std::stoi(line.substr(2, bar - 2));
        std::string text = line.substr(bar + 3);
        if (text.size() >= 2 && text.compare(text.size() - 2, 2, " |") == 0) text.resize(text.size() - 2);
        EXPECT_TRUE(table.emplace(code, text).second) << "code " << code << " listed twice";
    }
    // Walking the whole range, not either table, catches both a documented code without a text and
    // a text left undocumented.
    for (int32_t code = 0; code <= 10000; ++code) {
        const char* text = result_code_text(code);
        const auto row = table.find(code);
        if (text == nullptr) {
            EXPECT_EQ(row, table.end()) << "docs/plugins.md lists code " << code << ", which has no text";
            continue;
        }
        ASSERT_NE(row, table.end()) << "docs/plugins.md does not list code " << code;
        EXPECT_EQ(row->second, text) << code;
    }
    for (const Row& row : code_table()) {
        if (row.code > 10000) {
            EXPECT_NE(table.find(row.code), table.end()) << "docs/plugins.md does not list " << row.code;
        }
    }
}
