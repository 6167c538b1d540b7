// tif_program, the analysis function of the boxcorr plug-in: for every pair
// of square boxes, the second box's intensity trace and the multi-tau
// cross-correlation of the two traces, from exact integer sums.
//
//   string tif_program(string stackPath, string correlationPath, string tracePath,
//                      double first, double last, double background,
//                      double s, double m, double L, wave corners1, wave corners2)
//
// The same work as tif_program_s (boxcorr/tif_program_s.h) without the error
// file, with the correlator in its exact mode; the trace file is the same
// byte for byte. The result string joins stackPath, correlationPath and
// tracePath.
#pragma once

#include <cstdint>

#include "core/xop/param_blocks.h"

int32_t tif_program(xop::TifProgramParams* p);
