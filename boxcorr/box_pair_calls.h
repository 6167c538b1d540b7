// What tif_program_s and tif_program share once their ParamBlocks are
// marshalled: box pairs on the road of a correlating call
// (core/call/pair_call.h), the box traces and the multi-tau correlator. The two
// differ only in the error file and the correlator's mode.
#pragma once

#include <cstdint>
#include <span>

#include "core/tiff/tiff_stack_reader.h"
#include "kernels/multi_tau.h"

namespace xop {

// Filled with designated initialisers: the paths are all `const char*` and
// would swap silently by position.
struct BoxPairCall {
    ReaderVariant reader;
    MultiTauMode mode;
    const char* stack_path = nullptr;
    const char* correlation_path = nullptr;
    const char* trace_path = nullptr;
    const char* error_path = nullptr;   // error-estimating mode only, else nullptr
    int32_t first = 0;                  // frames first..last, 1-based, inclusive
    int32_t last = 0;
    double background = 0;
    int32_t s = 0;                      // box side
    int32_t m = 0;                      // lags per level
    int32_t L = 0;                      // levels
    std::span<const int32_t> corners1;  // top-left pixels of the leading boxes
    std::span<const int32_t> corners2;  // of the delayed boxes, as many
    int wave1_param = 0;                // parameter numbers of the index waves, for reasons
    int wave2_param = 0;
};

// Runs one call on marshalled parameters: the trace file is created before
// the stack is read, the correlation file and then the error file once the
// window is allocated; after the scan the boxes of both lists must lie in the
// frame (kBoxOutsideFrame), m >= 1 (kLagCountInvalid) and L >= 1
// (kLevelCountInvalid). Every pair writes the second box's trace, its
// multi_tau_slots(m, L) correlation values and, in the error-estimating
// mode, as many errors. Returns 0 or the code of the first failure, with its
// reason printed.
int32_t run_box_pairs(const BoxPairCall& call);

}  // namespace xop
