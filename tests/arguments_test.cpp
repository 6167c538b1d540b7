/*
 * Tests how the host turns command-line text into numbers and waves. A number must fill its whole
 * text, apart from surrounding blanks. A wave argument is a type, a colon, and then either values
 * separated by commas or the path of a file with one number a line. Text that cannot be read gives
 * an empty optional for a number and a UsageError for a wave.
 */
#include "host/arguments.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/xop/xop_record.h"
#include "tests/support/test_support.h"

using namespace xophost;

TEST(ParseNumber, ReadsWholeDecimalNumbersIncludingNanAndInf) {
    EXPECT_EQ(parse_number("2.99"), 2.99);
    EXPECT_EQ(parse_number(" -1e3 "), -1000.0);
    EXPECT_EQ(parse_number("inf"), INFINITY);
    EXPECT_EQ(parse_number("-inf"), -INFINITY);
    // The optional must hold a value before the next line dereferences it, and NaN equals nothing,
    // so isnan does the check.
    ASSERT_TRUE(parse_number("nan"));
    EXPECT_TRUE(std::isnan(*parse_number("nan")));
    // The last entry is the digit 1 and a NUL byte. It needs the explicit length 2, since a plain
    // literal would end at the NUL and read as a valid 1.
    for (const std::string& bad : {std::string(), std::string(" "), std::string("1x"), std::string()+"x1", std::string("1,2"), std::string("--1"), std::string("1\0", 2)}) {
        EXPECT_FALSE(parse_number(bad)) << testing::PrintToString(bad);
    }
}

TEST(ParseWaveArgument, InlineValuesGiveTheirTypeAndPoints) {
    struct Case {
        const char* arg;
        int32_t type;
        std::vector<double> values;
    };
    // A wave with no values is accepted after the colon, and the type form passes its number
    // through unchanged: type36 gives 36.
    for (const Case& c : {Case{"f64:3,4.5,7", XOP_WAVE_FLOAT64, {3, 4.5, 7}}, Case{"f32:-1.5", XOP_WAVE_FLOAT32, {-1.5}},
                          Case{"f64:", XOP_WAVE_FLOAT64, {}}, Case{"type36:1,2", 36, {1, 2}},
                          Case{"type0:", 0, {}}}) {
        const WaveArgument w = parse_wave_argument(c.arg, 9);
        EXPECT_EQ(w.type, c.type) << c.arg;
        EXPECT_EQ(w.values, c.values) << c.arg;
    }
}

TEST(ParseWaveArgument, ReadsAFileOfOneNumberALine) {
    testing_support::TempDir dir;
    // Blank lines, leading spaces and a carriage return before the newline are tolerated, so these
    // four lines give three values.
    testing_support::write_file(dir.file("w.txt"), "3.9\n-0.5\n\n  -1.5\r\n");
    const WaveArgument w = parse_wave_argument("f32:" + dir.file("w.txt"), 10);
    EXPECT_EQ(w.type, XOP_WAVE_FLOAT32);
    EXPECT_EQ(w.values, (std::vector<double>{3.9, -0.5, -1.5}));
    testing_support::write_file(dir.file("empty.txt"), "");
    EXPECT_TRUE(parse_wave_argument("f64:" + dir.file("empty.txt"), 10).values.empty());
}

TEST(ParseWaveArgument, RefusesWhatItCannotRead) {
    testing_support::TempDir dir;
    testing_support::write_file(dir.file("bad.txt"), "1\ntwo\n");
    // An empty item between two commas is refused, although an empty list is not. A missing type,
    // an unknown one and a type without a number are refused too.
    for (const std::string& bad : {std::string("3,4"), std::string("f16:1"), std::string("type:1"),
                                   std::string("typex:1"), "f64:" + dir.file("absent.txt"),
                                   "f64:" + dir.file("bad.txt"), std::string("f64:1,,2")}) {
        EXPECT_THROW(parse_wave_argument(bad, 9), UsageError) << bad;
    }
    // The loop above already requires this file to be refused; this part checks that the message
    // names the parameter passed in, 11, and the line that holds the word, 2.
    try {
        parse_wave_argument("f64:" + dir.file("bad.txt"), 11);
    } catch (const UsageError& e) {
        EXPECT_NE(std::string(e.what()).find("parameter 11"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
    }
}
