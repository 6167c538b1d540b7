// The ParamBlocks the host hands to each function: the parameters in reverse
// order of declaration (pN is the N-th declared parameter), then the result
// slot, one after the other without gaps. String and wave parameters are
// handles (pointer-sized), numbers are doubles. tests/param_block_test.cpp
// checks each record against its function's declaration in every plug-in
// (resources/xop_resources.json).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/xop/xop_record.h"

namespace xop {

// tif_program_s: string <- (string x4, double x6, wave x2).
struct TifProgramSParams {
    waveHndl p12;  // second index wave
    waveHndl p11;  // first index wave
    double p10;    // number of levels L
    double p9;     // lags per level m
    double p8;     // box side s
    double p7;     // background
    double p6;     // last frame
    double p5;     // first frame
    Handle p4;     // trace file path
    Handle p3;     // correlation file path
    Handle p2;     // TIFF stack path
    Handle p1;     // error file path
    Handle result;
};

// tif_program: string <- (string x3, double x6, wave x2).
struct TifProgramParams {
    waveHndl p11;  // second index wave
    waveHndl p10;  // first index wave
    double p9;     // number of levels L
    double p8;     // lags per level m
    double p7;     // box side s
    double p6;     // background
    double p5;     // last frame
    double p4;     // first frame
    Handle p3;     // trace file path
    Handle p2;     // correlation file path
    Handle p1;     // TIFF stack path
    Handle result;
};

// randomshape_program, linear_acf_random and linear_acf:
// string <- (string x3, double x5, wave x2).
struct RegionParams {
    waveHndl p10;  // second index wave
    waveHndl p9;   // first index wave
    double p8;     // L
    double p7;     // m (randomshape_program), box side s (linear_acf), unused (linear_acf_random)
    double p6;     // background
    double p5;     // last frame
    double p4;     // first frame
    Handle p3;     // trace file path
    Handle p2;     // correlation file path
    Handle p1;     // TIFF stack path
    Handle result;
};

// all_tif_corr: double <- (string x2).
struct AllTifCorrParams {
    Handle p2;  // mean-image text file path
    Handle p1;  // TIFF stack path
    double result;
};

// xstrcat1: string <- (string x2).
struct XstrcatParams {
    Handle p2;
    Handle p1;
    Handle result;
};

namespace layout {
constexpr std::size_t kHandle = sizeof(void*);
constexpr std::size_t kDouble = sizeof(double);
}  // namespace layout

// No gaps at any pointer width.
static_assert(offsetof(TifProgramSParams, p10) == 2 * layout::kHandle);
static_assert(offsetof(TifProgramSParams, p4) == 2 * layout::kHandle + 6 * layout::kDouble);
static_assert(offsetof(TifProgramSParams, result) == 6 * layout::kHandle + 6 * layout::kDouble);
static_assert(offsetof(TifProgramParams, p9) == 2 * layout::kHandle);
static_assert(offsetof(TifProgramParams, p3) == 2 * layout::kHandle + 6 * layout::kDouble);
static_assert(offsetof(TifProgramParams, result) == 5 * layout::kHandle + 6 * layout::kDouble);
static_assert(offsetof(RegionParams, p8) == 2 * layout::kHandle);
static_assert(offsetof(RegionParams, p3) == 2 * layout::kHandle + 5 * layout::kDouble);
static_assert(offsetof(RegionParams, result) == 5 * layout::kHandle + 5 * layout::kDouble);
static_assert(offsetof(AllTifCorrParams, result) == 2 * layout::kHandle);
static_assert(offsetof(XstrcatParams, result) == 2 * layout::kHandle);

// The documented byte offsets of the 32-bit Windows plug-ins.
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(TifProgramSParams, p11) == 4);
static_assert(offsetof(TifProgramSParams, p10) == 8);
static_assert(offsetof(TifProgramSParams, p5) == 48);
static_assert(offsetof(TifProgramSParams, p4) == 56);
static_assert(offsetof(TifProgramSParams, p1) == 68);
static_assert(offsetof(TifProgramSParams, result) == 72);
static_assert(offsetof(TifProgramParams, p4) == 48);
static_assert(offsetof(TifProgramParams, p3) == 56);
static_assert(offsetof(TifProgramParams, p1) == 64);
static_assert(offsetof(TifProgramParams, result) == 68);
static_assert(offsetof(RegionParams, p4) == 40);
static_assert(offsetof(RegionParams, p3) == 48);
static_assert(offsetof(RegionParams, p1) == 56);
static_assert(offsetof(RegionParams, result) == 60);
static_assert(offsetof(AllTifCorrParams, p1) == 4);
static_assert(offsetof(AllTifCorrParams, result) == 8);
static_assert(offsetof(XstrcatParams, result) == 8);
#endif

// The byte offsets of the 64-bit plug-ins (64-bit Windows, 64-bit Linux):
// 8-byte handles, and no gaps, since every slot is 8 bytes.
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
static_assert(sizeof(Handle) == 8 && sizeof(waveHndl) == 8);
static_assert(offsetof(TifProgramSParams, p11) == 8);
static_assert(offsetof(TifProgramSParams, p10) == 16);
static_assert(offsetof(TifProgramSParams, p5) == 56);
static_assert(offsetof(TifProgramSParams, p4) == 64);
static_assert(offsetof(TifProgramSParams, p1) == 88);
static_assert(offsetof(TifProgramSParams, result) == 96);
static_assert(sizeof(TifProgramSParams) == 104);
static_assert(offsetof(TifProgramParams, p4) == 56);
static_assert(offsetof(TifProgramParams, p3) == 64);
static_assert(offsetof(TifProgramParams, p1) == 80);
static_assert(offsetof(TifProgramParams, result) == 88);
static_assert(sizeof(TifProgramParams) == 96);
static_assert(offsetof(RegionParams, p4) == 48);
static_assert(offsetof(RegionParams, p3) == 56);
static_assert(offsetof(RegionParams, p1) == 72);
static_assert(offsetof(RegionParams, result) == 80);
static_assert(sizeof(RegionParams) == 88);
static_assert(offsetof(AllTifCorrParams, p1) == 8);
static_assert(offsetof(AllTifCorrParams, result) == 16);
static_assert(sizeof(AllTifCorrParams) == 24);
static_assert(offsetof(XstrcatParams, result) == 16);
static_assert(sizeof(XstrcatParams) == 24);
#endif

}  // namespace xop
