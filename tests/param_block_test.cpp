#include "host/param_block.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "core/param_blocks.h"

using namespace xophost;

namespace {

FunctionDecl decl(uint16_t result, std::vector<uint16_t> params) { return {"f", 0xa000, result, std::move(params)}; }

std::vector<uint16_t> repeat(std::initializer_list<std::pair<uint16_t, int>> groups) {
    std::vector<uint16_t> out;
    for (auto [type, count] : groups) out.insert(out.end(), static_cast<std::size_t>(count), type);
    return out;
}

constexpr uint16_t S = kTypeString, D = kTypeDouble, W = kTypeWave;

}  // namespace

// The blocks built from the declarations lay out exactly as the plug-ins'
// own ParamBlock records.
TEST(ParamBlock, LayoutMatchesThePluginsRecords) {
    using namespace xop;
    const ParamBlock s(decl(S, repeat({{S, 4}, {D, 6}, {W, 2}})));
    EXPECT_EQ(s.param_offset(12), offsetof(TifProgramSParams, p12));
    EXPECT_EQ(s.param_offset(11), offsetof(TifProgramSParams, p11));
    EXPECT_EQ(s.param_offset(10), offsetof(TifProgramSParams, p10));
    EXPECT_EQ(s.param_offset(5), offsetof(TifProgramSParams, p5));
    EXPECT_EQ(s.param_offset(4), offsetof(TifProgramSParams, p4));
    EXPECT_EQ(s.param_offset(1), offsetof(TifProgramSParams, p1));
    EXPECT_EQ(s.result_offset(), offsetof(TifProgramSParams, result));
    EXPECT_EQ(s.size(), sizeof(TifProgramSParams));

    const ParamBlock t(decl(S, repeat({{S, 3}, {D, 6}, {W, 2}})));
    EXPECT_EQ(t.param_offset(9), offsetof(TifProgramParams, p9));
    EXPECT_EQ(t.param_offset(4), offsetof(TifProgramParams, p4));
    EXPECT_EQ(t.param_offset(3), offsetof(TifProgramParams, p3));
    EXPECT_EQ(t.result_offset(), offsetof(TifProgramParams, result));
    EXPECT_EQ(t.size(), sizeof(TifProgramParams));

    const ParamBlock r(decl(S, repeat({{S, 3}, {D, 5}, {W, 2}})));
    EXPECT_EQ(r.param_offset(10), offsetof(RegionParams, p10));
    EXPECT_EQ(r.param_offset(8), offsetof(RegionParams, p8));
    EXPECT_EQ(r.param_offset(3), offsetof(RegionParams, p3));
    EXPECT_EQ(r.param_offset(1), offsetof(RegionParams, p1));
    EXPECT_EQ(r.result_offset(), offsetof(RegionParams, result));
    EXPECT_EQ(r.size(), sizeof(RegionParams));

    const ParamBlock a(decl(D, {S, S}));
    EXPECT_EQ(a.param_offset(2), offsetof(AllTifCorrParams, p2));
    EXPECT_EQ(a.param_offset(1), offsetof(AllTifCorrParams, p1));
    EXPECT_EQ(a.result_offset(), offsetof(AllTifCorrParams, result));
    EXPECT_EQ(a.size(), sizeof(AllTifCorrParams));

    const ParamBlock x(decl(S, {S, S}));
    EXPECT_EQ(x.param_offset(1), offsetof(XstrcatParams, p1));
    EXPECT_EQ(x.result_offset(), offsetof(XstrcatParams, result));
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
    ASSERT_EQ(b.size(), sizeof(xop::RegionParams));
    xop::RegionParams block;
    std::memcpy(&block, b.data(), sizeof block);
    EXPECT_EQ(block.p1, h);
    EXPECT_EQ(block.p2, nullptr);
    EXPECT_EQ(block.p4, 2.99);
    EXPECT_EQ(block.p10, w);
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
