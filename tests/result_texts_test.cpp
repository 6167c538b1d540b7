#include "host/result_texts.h"

#include <gtest/gtest.h>

#include "core/result_codes.h"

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
