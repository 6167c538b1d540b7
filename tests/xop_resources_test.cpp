/*
 * Checks the plug-in resource readers against bytes that the test assembles itself. Small builders
 * turn words into XOPF function entries, and expected_xopf applies them to the declarations in
 * plugin_cases. expect_resources compares the result with parsed resources, whether these came
 * from a generated container file or from a plug-in's ELF section. The remaining tests feed the
 * parsers altered copies of valid bytes, and files without the section, and expect ResourceError.
 * The cases have to keep the order of xop::kDeliverables, because one test pairs the two by index
 * and others pick a case by its position.
 */
#include "host/xop_resources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/xop/deliverables.h"
#include "tests/support/test_support.h"

using namespace xophost;
using testing_support::read_file;

namespace {

std::string words(std::initializer_list<uint16_t> ws) {
    std::string out;
    for (uint16_t w : ws) testing_support::put_u16(out, w);
    return out;
}

// A run of consecutive parameters of one type: {0x2000, 4} becomes four words 0x2000 in the entry.
struct Group {
    uint16_t type;
    int count;
};

// One XOPF function entry, written out from its declaration.
std::string function_entry(const std::string& name, uint16_t result, const std::vector<Group>& groups) {
    // The NUL is added as a char, since appending the literal "\0" would add nothing.
    std::string out = name + '\0' + words({0xa000, result});
    for (const Group& g : groups) {
        for (int i = 0; i < g.count; ++i) out += words({g.type});
    }
    // A zero word closes the parameter list, so zero cannot serve as a parameter type.
    return out + words({0});
}

struct PluginCase {
    const char* plugin;
    const char* function;
    uint16_t result;
    std::vector<Group> groups;
    // Written by hand as a check on the builders. For tif_program_s: 14 bytes of name and NUL, 4
    // for category and result, 24 for twelve parameters and 2 for the closing zero make 44;
    // xstrcat1 adds 9 + 4 + 4 + 2 = 19, and the final zero word 2, giving 65.
    std::size_t xopf_size;
};

const std::vector<PluginCase>& plugin_cases() {
    static const std::vector<PluginCase> cases = {
        {"boxcorr_err", "tif_program_s", 0x2000, {{0x2000, 4}, {0x0004, 6}, {0x4000, 2}}, 65},
        {"boxcorr", "tif_program", 0x2000, {{0x2000, 3}, {0x0004, 6}, {0x4000, 2}}, 61},
        {"regioncorr", "randomshape_program", 0x2000, {{0x2000, 3}, {0x0004, 5}, {0x4000, 2}}, 67},
        {"meanframe", "all_tif_corr", 0x0004, {{0x2000, 2}}, 44},
        {"regionlag", "linear_acf_random", 0x2000, {{0x2000, 3}, {0x0004, 5}, {0x4000, 2}}, 65},
        {"boxlag", "linear_acf", 0x2000, {{0x2000, 3}, {0x0004, 5}, {0x4000, 2}}, 58},
    };
    return cases;
}

// Each plug-in declares its own function first and xstrcat1 second; one more zero word ends the
// whole list.
std::string expected_xopf(const PluginCase& c) {
    return function_entry(c.function, c.result, c.groups) + function_entry("xstrcat1", 0x2000, {{0x2000, 2}}) +
           words({0});
}

const std::string kXopi = words({4, 0, 0, 0, 500});
// The leading std::string makes + '\0' append a character; on a bare literal it would be pointer
// arithmetic. Two NULs follow the terminator of the last message.
const std::string kStrList = std::string("BRELDON requires Igor Pro 2.0 or later.") + '\0' +
                             "BRELDON XOP was called to execute an unknown function." + '\0' +
                             "Input string is non-existent." + '\0' + '\0' + '\0';

// The size assertion guards the indexing below, but a failed ASSERT leaves only this helper, so
// the calling test carries on.
void expect_resources(const std::vector<Resource>& rs, const PluginCase& c) {
    ASSERT_EQ(rs.size(), 3u) << c.plugin;
    const std::string types[] = {"XOPI", "XOPF", "STR#"};
    const std::string bytes[] = {kXopi, expected_xopf(c), kStrList};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rs[i].type, types[i]) << c.plugin;
        EXPECT_EQ(rs[i].id, 1100) << c.plugin;
        EXPECT_EQ(rs[i].language, 0x0409) << c.plugin;
        EXPECT_EQ(rs[i].bytes, bytes[i]) << c.plugin << " " << types[i];
    }
    EXPECT_EQ(rs[1].bytes.size(), c.xopf_size) << c.plugin;
}

std::string plugin_file(const std::string& name) { return std::string(STACKCORR_PLUGIN_DIR) + "/" + name + ".so"; }

}  // namespace

TEST(XopResources, GeneratedBytesOfEveryPluginMatchTheirDeclarations) {
    // The cases write the declarations out by hand; they are those of every
    // declared plug-in, in declaration order.
    ASSERT_EQ(plugin_cases().size(), xop::kDeliverables.size());
    // Both lists have the same length by the assertion above, so one index is valid for both.
    for (std::size_t i = 0; i < plugin_cases().size(); ++i) {
        EXPECT_STREQ(plugin_cases()[i].plugin, xop::deliverable_name(xop::kDeliverables[i]));
    }
    for (const PluginCase& c : plugin_cases()) {
        const std::string blob = read_file(std::string(STACKCORR_RESOURCE_DIR) + "/" + c.plugin + ".xopres");
        expect_resources(parse_resource_container(blob), c);
    }
}

TEST(XopResources, MeanframePluginCarriesItsResourcesInItsElfSection) {
    const std::string path = plugin_file("meanframe");
    expect_resources(read_plugin_resources(path), plugin_cases()[3]);
    // The section is exactly the generated container.
    EXPECT_EQ(read_elf_section(path, kResourceSection),
              read_file(std::string(STACKCORR_RESOURCE_DIR) + "/meanframe.xopres"));

    const PluginDeclarations d = read_plugin_declarations(path);
    ASSERT_EQ(d.functions.size(), 2u);
    EXPECT_EQ(d.functions[0].name, "all_tif_corr");
    EXPECT_EQ(d.functions[0].result_type, kTypeDouble);
    EXPECT_EQ(d.functions[0].param_types, (std::vector<uint16_t>{kTypeString, kTypeString}));
    EXPECT_EQ(d.functions[1].name, "xstrcat1");
    EXPECT_EQ(d.functions[1].category, 0xa000);
    // The two extra NULs at the end of the list do not show up as empty messages.
    EXPECT_EQ(d.messages, (std::vector<std::string>{"BRELDON requires Igor Pro 2.0 or later.",
                                                    "BRELDON XOP was called to execute an unknown function.",
                                                    "Input string is non-existent."}));
}

TEST(XopResources, ParseXopfReadsWordsAtOddOffsets) {
    const std::vector<FunctionDecl> fs = parse_xopf(expected_xopf(plugin_cases()[0]));
    ASSERT_EQ(fs.size(), 2u);
    EXPECT_EQ(fs[0].name, "tif_program_s");  // 13 characters: its words start at odd offsets
    ASSERT_EQ(fs[0].param_types.size(), 12u);
    // Parameters 0 to 3 are strings, 4 to 9 doubles and 10 to 11 waves, so indices 3 and 4 sit on
    // either side of the first change of type.
    EXPECT_EQ(fs[0].param_types[3], kTypeString);
    EXPECT_EQ(fs[0].param_types[4], kTypeDouble);
    EXPECT_EQ(fs[0].param_types[11], kTypeWave);
    // The first entry takes 44 bytes and "xstrcat1" with its NUL 9 more, so the words of this
    // entry start at offset 53.
    EXPECT_EQ(fs[1].param_types.size(), 2u);
}

TEST(XopResources, ReadersRefuseMalformedBytes) {
    const std::string good_xopf = function_entry("f", 0x2000, {{0x2000, 1}}) + words({0});
    // In turn: nothing at all, the final zero word missing, half of it missing, a byte too many, a
    // name without NUL, a wave as result type, an unlisted parameter type, and a lone non-zero
    // word.
    for (const std::string& bad : {std::string(), good_xopf.substr(0, good_xopf.size() - 2),
                                   good_xopf.substr(0, good_xopf.size() - 1), good_xopf + "x",
                                   std::string("f"), function_entry("f", 0x4000, {}) + words({0}),
                                   function_entry("f", 0x2000, {{0x0008, 1}}) + words({0}),
                                   words({0x0100})}) {
        EXPECT_THROW(parse_xopf(bad), ResourceError) << testing::PrintToString(bad);
    }
    EXPECT_NO_THROW(parse_xopf(good_xopf));

    // The explicit lengths keep the embedded NULs, at which the plain constructor would stop. The
    // last string has four NULs after its text, one more than kStrList ends with.
    for (const std::string& bad : {std::string(), std::string("ab"), std::string("ab\0", 3),
                                   std::string("ab\0\0\0\0", 6)}) {
        EXPECT_THROW(parse_str_list(bad), ResourceError) << testing::PrintToString(bad);
    }

    std::string container = std::string("XRSC") + words({1, 1}) + "XOPI" + words({1100, 0x0409});
    // The length of the data that follows: kXopi is five words, 10 bytes.
    testing_support::put_u32(container, 10);
    container += kXopi;
    EXPECT_EQ(parse_resource_container(container).size(), 1u);
    EXPECT_EQ(parse_resource_container(container + std::string(3, '\0')).size(), 1u);  // section padding
    // The container is 30 bytes: 8 of header, 12 describing the entry and 10 of data. The cuts
    // therefore lose the last data byte or end inside the entry's description. Trailing zeros were
    // accepted above, but a trailing "x" is not.
    for (const std::string& bad : {container.substr(0, container.size() - 1), container.substr(0, 15),
                                   container + "x", "XRSD" + container.substr(4),
                                   container.substr(0, 4) + words({2}) + container.substr(6)}) {
        EXPECT_THROW(parse_resource_container(bad), ResourceError) << testing::PrintToString(bad);
    }
}

TEST(XopResources, FilesWithoutTheSectionAreRefused) {
    testing_support::TempDir dir;
    testing_support::write_file(dir.file("not_elf.so"), "just text");
    // Text that is not ELF and a file that does not exist end in the same exception type, so a
    // caller needs one handler for both.
    EXPECT_THROW(read_plugin_resources(dir.file("not_elf.so")), ResourceError);
    EXPECT_THROW(read_plugin_resources(dir.file("missing.so")), ResourceError);
    // This test program is an ELF file without plug-in resources.
    EXPECT_THROW(read_plugin_resources("/proc/self/exe"), ResourceError);
}
