// randomshape_program, the analysis function of the regioncorr plug-in: the
// cross-correlation of the intensity traces of two pixel regions of any shape
// on the eight-lag multi-tau scale (eight_lag.h).
//
//   string randomshape_program(string stackPath, string corrPath, string tracePath,
//                              double first, double last, double background,
//                              double m, double L, wave regionA, wave regionB)
//
// Frames first..last of the stack (1-based) with the background subtracted;
// each region is a wave of linear pixel indices (row x width + column), read
// with its own number of points; a pixel listed twice counts twice. The trace
// file receives region B's trace as N raw 32-bit integers (the low 32 bits of
// each sum), the correlation file the m + 8 x (L - 1) raw 32-bit floats of
// eight_lag_correlate with A leading. The result is the three paths joined.
#pragma once

#include <cstdint>

#include "core/xop/param_blocks.h"

int32_t randomshape_program(xop::RegionParams* p);
