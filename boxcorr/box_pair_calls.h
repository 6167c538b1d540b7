// The part that tif_program_s and tif_program share: everything after the
// marshalling of the ParamBlock, from the creation of the trace file to the
// closing of the output files. The two differ only in the error file and the
// correlator's mode.
#pragma once

#include <cstdint>
#include <span>

#include "core/multi_tau.h"
#include "core/tiff_stack_reader.h"

namespace xop {

struct BoxPairCall {
    ReaderVariant reader;
    MultiTauMode mode;
    const char* stack_path;
    const char* correlation_path;
    const char* trace_path;
    const char* error_path;  // error-estimating mode only, else nullptr
    int32_t first;           // frames first..last, 1-based, inclusive
    int32_t last;
    double background;
    int32_t s;               // box side
    int32_t m;               // lags per level
    int32_t L;               // levels
    std::span<const int32_t> corners1;  // top-left pixels of the leading boxes
    std::span<const int32_t> corners2;  // of the delayed boxes, as many
    int wave1_param;         // parameter numbers of the index waves, for reasons
    int wave2_param;
};

// Runs one call on marshalled parameters, in this order: the output paths
// checked against the stack and each other; the trace file created; the stack
// scanned, the frame range, boxes, m and L checked; the FrameWindow allocated;
// the correlation file and the error file created; the frames loaded, copied
// and corrected; the working arrays allocated ("\nCompleted the declaration");
// then per pair the traces, the trace record, the correlation and the records
// of the correlation and error files; the correlation, trace and error files
// closed. Returns 0 or the code of the first failure, with its reason printed;
// files already created are closed and stay as they are.
//
// Both records are cleared before every pair, so that the slots an odd m
// leaves uncomputed hold 0.0 in the error file as in the correlation file.
int32_t run_box_pairs(const BoxPairCall& call);

}  // namespace xop
