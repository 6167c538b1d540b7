// linear_acf, the analysis function of the boxlag plug-in: for every pair of
// square boxes, the cross-correlation of their intensity traces on L lags
// one frame apart.
//
//   string linear_acf(string stackPath, string corrPath, string tracePath,
//                     double first, double last, double background,
//                     double s, double L, wave corners1, wave corners2)
//
// Pair k is made of point k of each wave: the linear indices (row x width +
// column) of the top-left pixels of two s x s boxes; wave 9 gives the number
// of pairs P, wave 10 must hold at least P points (more are neither used nor
// dumped). Over frames first..last (1-based) with the background subtracted,
// the first box gives the leading trace and the second the delayed one. Per
// pair, the trace file receives the second box's trace (N 32-bit integers,
// the low 32 bits of each sum) and the correlation file the L 32-bit floats
// G(0) .. G(L-1) of linear_lag_corr, records back to back in pair order.
//
// Before anything else is checked, each index list is dumped as text, one
// "%d" line per pair, into "array.txt" (wave 9) and "array1.txt" (wave 10)
// in the current directory, each announced with "\nSuccessfully created
// file"; a dump that cannot be written prints "\nFailed to open the file"
// and the call goes on. The result is the three paths joined.
#pragma once

#include <cstdint>

#include "core/xop/param_blocks.h"

int32_t linear_acf(xop::RegionParams* p);
