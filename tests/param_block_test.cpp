#include "host/param_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "core/xop/deliverables.h"
#include "core/xop/param_blocks.h"
#include "tests/support/analysis_calls.h"
#include "tests/support/xophost_run.h"

using namespace xophost;

namespace {

FunctionDecl decl(uint16_t result, std::vector<uint16_t> params) { return {"f", 0xa000, result, std::move(params)}; }

std::vector<uint16_t> repeat(std::initializer_list<std::pair<uint16_t, int>> groups) {
    std::vector<uint16_t> out;
    for (auto [type, count] : groups) out.insert(out.end(), static_cast<std::size_t>(count), type);
    return out;
}

constexpr uint16_t S = kTypeString, D = kTypeDouble, W = kTypeWave;

// One field of a plug-in's ParamBlock record: where it lies, its size and the
// XOPF type it is read as.
struct Field {
    std::size_t offset;
    std::size_t size;
    uint16_t type;
};

// The record a function's ParamBlock is read through.
struct Record {
    std::string function;
    std::size_t size;
    Field result;
    std::vector<Field> params;  // p1 first
};

// The analysis functions' records, from their parameter layouts.
Record record_of(const char* function, const xop::ParamLayout& layout) {
    Record r{function, layout.size(),
             {layout.result_offset(), layout.result_size(),
              layout.result == xop::ResultType::number ? kTypeDouble : kTypeString},
             {}};
    for (int n = 1; n <= layout.count; ++n) {
        const xop::SlotType t = xop::slot_type(layout.role(n));
        r.params.push_back({layout.offset(n), layout.slot_size(n),
                            t == xop::SlotType::string   ? kTypeString
                            : t == xop::SlotType::number ? kTypeDouble
                                                         : kTypeWave});
    }
    return r;
}

// xstrcat1's, from its struct.
Record xstrcat_record() {
    using XP = xop::XstrcatParams;
    const std::size_t h = sizeof(Handle);
    return {"xstrcat1", sizeof(XP), {offsetof(XP, result), h, kTypeString},
            {{offsetof(XP, p1), h, kTypeString}, {offsetof(XP, p2), h, kTypeString}}};
}

const std::vector<Record>& records() {
    static const std::vector<Record> all = [] {
        std::vector<Record> r;
        for (testing_support::Function f : testing_support::all_functions()) {
            r.push_back(record_of(testing_support::function_name(f), testing_support::function_layout(f)));
        }
        r.push_back(xstrcat_record());
        return r;
    }();
    return all;
}

}  // namespace

// The block the host builds from each function's declaration, as every
// plug-in carries it (its own function and xstrcat1), lays out exactly as the
// record the plug-in reads it through: each parameter where the record has
// it and of the type it reads, the result slot, the size.
TEST(ParamBlock, EveryDeclaredFunctionMatchesItsRecord) {
    std::set<std::string> used;
    for (xop::Deliverable d : xop::kDeliverables) {
        const PluginDeclarations decls = read_plugin_declarations(testing_support::plugin_path(xop::deliverable_name(d)));
        ASSERT_FALSE(decls.functions.empty()) << xop::deliverable_name(d);
        for (const FunctionDecl& f : decls.functions) {
            SCOPED_TRACE(std::string(xop::deliverable_name(d)) + " " + f.name);
            const auto r = std::find_if(records().begin(), records().end(),
                                        [&](const Record& c) { return c.function == f.name; });
            ASSERT_NE(r, records().end()) << "no ParamBlock record for " << f.name;
            used.insert(f.name);
            const ParamBlock b(f);
            ASSERT_EQ(static_cast<std::size_t>(b.param_count()), r->params.size());
            for (int n = 1; n <= b.param_count(); ++n) {
                const Field& p = r->params[static_cast<std::size_t>(n - 1)];
                EXPECT_EQ(b.param_offset(n), p.offset) << "p" << n;
                EXPECT_EQ(b.param_type(n), p.type) << "p" << n;
            }
            EXPECT_EQ(b.result_offset(), r->result.offset);
            EXPECT_EQ(b.result_size(), r->result.size);
            EXPECT_EQ(f.result_type, r->result.type);
            EXPECT_EQ(b.size(), r->size);
        }
    }
    EXPECT_EQ(used.size(), records().size()) << "a record of a function no plug-in declares";
}

TEST(ParamBlock, PacksSlotsWithoutGapsFromTheLastParameter) {
    // double, string, double: p3 at 0, p2 at 8, p1 after the handle.
    ParamBlock b(decl(D, {D, S, D}));
    EXPECT_EQ(b.param_offset(3), 0u);
    EXPECT_EQ(b.param_offset(2), 8u);
    EXPECT_EQ(b.param_offset(1), 8u + sizeof(void*));
    EXPECT_EQ(b.result_offset(), 16u + sizeof(void*));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % 8, 0u);

    const ParamBlock none(decl(D, {}));
    EXPECT_EQ(none.result_offset(), 0u);
    EXPECT_EQ(none.size(), 8u);
}

TEST(ParamBlock, FieldsLandWhereThePluginReadsThem) {
    ParamBlock b(decl(S, repeat({{S, 3}, {D, 5}, {W, 2}})));
    char* data = nullptr;
    Handle h = &data;
    waveHndl w = reinterpret_cast<waveHndl>(&data);
    b.set_string(1, h);
    b.set_double(4, 2.99);
    b.set_wave(10, w);
    const xop::ParamLayout& layout = testing_support::function_layout(testing_support::Function::randomshape_program);
    ASSERT_EQ(b.size(), layout.size());
    const xop::ParamView block(layout, b.data());
    EXPECT_EQ(block.string(xop::Role::stack), h);
    EXPECT_EQ(block.string(xop::Role::correlation), nullptr);
    EXPECT_EQ(block.number(xop::Role::first), 2.99);
    EXPECT_EQ(block.wave(xop::Role::wave2), w);
    EXPECT_EQ(b.result_handle(), nullptr);
    EXPECT_THROW(b.result_double(), std::logic_error);

    EXPECT_THROW(b.set_double(1, 1.0), std::logic_error);  // p1 is a string
    EXPECT_THROW(b.set_string(10, h), std::logic_error);   // p10 is a wave
    EXPECT_THROW(b.set_string(11, h), std::logic_error);
    EXPECT_THROW(b.set_string(0, h), std::logic_error);
}

TEST(ParamBlock, RefusesTypesWithoutASlot) {
    EXPECT_THROW(ParamBlock(decl(S, {0x0008})), ResourceError);
    EXPECT_THROW(ParamBlock(decl(W, {S})), ResourceError);
}
