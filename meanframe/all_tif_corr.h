// all_tif_corr, the analysis function of the meanframe plug-in: the mean image
// of every frame of a TIFF stack, written as text, and the smallest sample.
//
//   double all_tif_corr(string stackPath, string meanImagePath)
//
// The text file holds, one value a line: height, width, frame count and the
// largest sample ("%d"), then the mean of every pixel row by row ("%f"). The
// result slot receives the smallest sample.
#pragma once

#include <cstdint>

#include "core/xop/param_blocks.h"

inline constexpr xop::ParamLayout kAllTifCorrParams{xop::ResultType::number, {xop::Role::stack, xop::Role::mean}};

int32_t all_tif_corr(void* block);
