// all_tif_corr end to end: the meanframe plug-in loaded and called by xophost.
#include "meanframe/all_tif_corr.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/report/result_codes.h"
#include "tests/support/test_support.h"
#include "tests/support/tiff_builder.h"
#include "tests/support/xophost_run.h"

using testing_support::data_file;
using testing_support::read_file;
using testing_support::run_xophost;
using testing_support::TempDir;

namespace {

const std::string kPlugin = testing_support::plugin_path("meanframe");

// The mean-image file of a stack: geometry lines, then one "%f" line a pixel.
std::string mean_file(int height, int width, int frames, int largest, const std::vector<std::string>& means) {
    // The order is height, width, frame count, largest sample, one a line. The fixture names put
    // width first, so stack16_equal_3x2x5.tif gives mean_file(2, 3, 5, 1000, ...) and a file that
    // starts with 2, 3, 5, 1000.
    std::string s = std::to_string(height) + "\n" + std::to_string(width) + "\n" + std::to_string(frames) + "\n" +
                    std::to_string(largest) + "\n";
    // The means arrive as finished text, so the comparison covers the printed digits too, and the
    // last line ends in a newline like the others.
    for (const std::string& m : means) s += m + "\n";
    return s;
}

}  // namespace

// Each fixture is run through the host, and the file it writes is compared byte for byte with the
// expected text. The returned number is a sample, not a mean: stack16_5x3x4.tif returns 5296
// although its lowest mean is 28268.5.
TEST(AllTifCorr, WritesTheMeanImageAndReturnsTheSmallestSample) {
    struct Case {
        const char* stack;
        std::string file;  // expected mean-image file
        double smallest;
    };
    // Expected means from the fixtures' formulas (tests/data/README.md),
    // accumulated in numpy float32 in frame order.
    const std::vector<Case> cases = {
        // One frame of 4 x 4: each mean is the sample.
        {"stack16_4x4x1.tif",
         mean_file(4, 4, 1, 61485,
                   {"0.000000", "4099.000000", "8198.000000", "12297.000000", "16396.000000", "20495.000000",
                    "24594.000000", "28693.000000", "32792.000000", "36891.000000", "40990.000000", "45089.000000",
                    "49188.000000", "53287.000000", "57386.000000", "61485.000000"}),
         0},
        // All samples equal.
        {"stack16_equal_3x2x5.tif",
         mean_file(2, 3, 5, 1000, std::vector<std::string>(6, "1000.000000")), 1000},
        // 5 wide, 3 high: height first; the means row by row.
        {"stack16_5x3x4.tif",
         mean_file(3, 5, 4, 65535,
                   {"42562.500000", "41541.500000", "40520.500000", "39499.500000", "38478.500000", "37457.500000",
                    "36436.500000", "35415.500000", "34394.500000", "33373.500000", "32352.500000", "31331.500000",
                    "30310.500000", "29289.500000", "28268.500000"}),
         5296},
        // 8-bit samples 3 .. 239.
        {"stack8_5x3x4.tif",
         mean_file(3, 5, 4, 239,
                   {"93.000000", "97.000000", "101.000000", "105.000000", "109.000000", "113.000000", "117.000000",
                    "121.000000", "125.000000", "129.000000", "133.000000", "137.000000", "141.000000",
                    "145.000000", "149.000000"}),
         3},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case, so that a mean.txt written for an earlier stack cannot
        // stand in for one that was not written.
        TempDir dir;
        const auto r = run_xophost({"--json", kPlugin, "all_tif_corr", data_file(c.stack), dir.file("mean.txt")});
        ASSERT_EQ(r.status, 0) << c.stack << r.err;
        EXPECT_EQ(read_file(dir.file("mean.txt")), c.file) << c.stack;
        const auto j = r.last_json();
        EXPECT_EQ(j["result"].get<double>(), c.smallest) << c.stack;
        // The count equals the two path arguments of the command line. A refused call is expected
        // to dispose of none, as the refusal test below checks.
        EXPECT_EQ(j["ledger"]["disposed"], 2);
        EXPECT_EQ(j["ledger"]["left_behind"], 0);
        EXPECT_TRUE(j["faults"].empty());
    }
}

// Runs without --json and compares standard output exactly, so an added, dropped or reordered
// message fails the test.
TEST(AllTifCorr, TheWholeTranscriptOfACall) {
    TempDir dir;
    const auto r = run_xophost({kPlugin, "all_tif_corr", data_file("stack16_equal_3x2x5.tif"), dir.file("m.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The adjacent literals join into one string. The byte order appears twice, once in hex and
    // once in decimal: 0x4949 = 73 x 256 + 73 = 18761. The allocation messages follow the order of
    // the allocations, and the text ends without a newline.
    EXPECT_EQ(r.out,
              "byteorder = 0x4949\n"
              "byteorder: 18761\nLITTLE endian\nmagic_number: 42\nmagic_number: 42\n"
              "\nSucessfully allocated the rows of the array\n the entire array is allocated"  // FrameStack
              "\nSucessfully allocated the rows of the array"                                // accumulator
              "\nSucessfully allocated the rows of the array\n the entire array is allocated"); // window
}

TEST(AllTifCorr, SumsPast2To24AreRoundedFloatSums) {
    // 300 frames of 65535 (and of 1 in the second pixel): the float sum of the
    // first pixel leaves the exact integers after frame 256 and ends at
    // 19660544, not 19660500, so its mean is 65535.148438, not 65535.
    TempDir dir;
    // 256 x 65535 = 16776960 still lies below 2^24 = 16777216. The next sum, 16842495, is odd, and
    // floats of that size are 2 apart, so it is rounded to 16842496; later additions keep
    // rounding.
    std::vector<std::vector<uint16_t>> frames(300, std::vector<uint16_t>{65535, 1});
    testing_support::write_file(dir.file("bright.tif"), testing_support::tiff_stack(2, 1, 16, frames));
    const auto r = run_xophost({"--json", kPlugin, "all_tif_corr", dir.file("bright.tif"), dir.file("m.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    // 19660544 / 300 is about 65535.14667. Floats just below 65536 are 1/256 apart, and the
    // nearest one prints as 65535.148438. The second pixel sums to 300 exactly, so its mean stays
    // 1.
    EXPECT_EQ(read_file(dir.file("m.txt")), mean_file(1, 2, 300, 65535, {"65535.148438", "1.000000"}));
    EXPECT_EQ(r.last_json()["result"], 1);
}

// A refused call must return its own code, dispose of no input, leave nothing behind and create no
// output file.
TEST(AllTifCorr, RefusalsLeaveTheInputsAndCreateNoFile) {
    TempDir dir;
    testing_support::write_file(dir.file("empty.tif"), "");
    const std::string out = dir.file("m.txt");
    struct Case {
        std::vector<std::string> args;
        int32_t code;
    };
    // Each case has one bad argument beside a usable one, so the code can only come from that
    // argument. Both overlong paths have 1024 characters: the second is a slash and 1023 letters.
    const std::vector<Case> cases = {
        {{data_file("stack16_4x4x1.tif"), dir.file("no/such/folder/m.txt")}, xop::kOutputOpenFailed},
        {{dir.file("absent.tif"), out}, xop::kTiffOpenFailed},
        {{dir.file("empty.tif"), out}, xop::kTiffEmpty},
        {{std::string(1024, 'a'), out}, xop::kPathTooLong},
        {{data_file("stack16_4x4x1.tif"), "/" + std::string(1023, 'b')}, xop::kPathTooLong},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--json", kPlugin, "all_tif_corr"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_xophost(args);
        EXPECT_EQ(r.status, 1);
        const auto j = r.last_json();
        EXPECT_EQ(j["code"], c.code);
        EXPECT_EQ(j["ledger"]["disposed"], 0);
        EXPECT_EQ(j["ledger"]["left_behind"], 0);
        EXPECT_TRUE(j["faults"].empty()) << j.dump();
        if (testing_support::printed_its_reason(r.out, c.code) && c.code != xop::kPathTooLong) {
            // Cuts the transcript at the last error message. Without such a message rfind would
            // give npos and substr would throw, so this step stays behind the condition above.
            const std::string last_line = r.out.substr(r.out.rfind("\nstackcorr error"));
            // rfind with position 0 can match only at the start, so this tests that the line
            // begins with the number of the returned code.
            EXPECT_EQ(last_line.rfind("\nstackcorr error " + std::to_string(c.code) + ": ", 0), 0u) << r.out;
        }
        // The folder is shared by the cases, so a file left by one of them would fail the later
        // ones as well.
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}
