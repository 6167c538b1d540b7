// tif_program_s, the analysis function of the boxcorr_err plug-in: for every
// pair of square boxes, the second box's intensity trace, the multi-tau
// cross-correlation of the two traces and the standard error of every value.
//
//   string tif_program_s(string errorPath, string stackPath, string correlationPath,
//                        string tracePath, double first, double last, double background,
//                        double s, double m, double L, wave corners1, wave corners2)
//
// Pair k takes point k of both index waves as the linear indices (row x width
// + column) of the top-left pixels of two s x s boxes. Over frames
// first..last (1-based) with the background subtracted, it appends to the
// trace file the N = last - first + 1 low 32-bit words of the second box's
// trace, and to the correlation and error files the R = (L - 1) m / 2 + m
// 32-bit floats of the correlation and its error, slot layout as in
// kernels/multi_tau.h. All files little-endian, records back to back. The
// result string joins stackPath, correlationPath, tracePath and errorPath.
#pragma once

#include <cstdint>

#include "core/xop/param_blocks.h"

int32_t tif_program_s(xop::TifProgramSParams* p);
