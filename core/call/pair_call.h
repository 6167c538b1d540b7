// The road of every call that correlates pairs of intensity traces
// (tif_program_s and tif_program on box pairs, randomshape_program and
// linear_acf_random on one pair of regions, linear_acf on box pairs), once its
// ParamBlock is marshalled. Each function fills a PairCall with what differs:
// its outputs, its checks, how it builds the two traces of a pair and which
// correlator it runs; the road does the rest, in this order:
//
//   1. the output paths checked against the stack and each other, in the
//      order of `outputs` (kOutputPathClash), before any file is created;
//   2. the outputs created that come before the stack is read (the trace
//      file), in that order;
//   3. the stack scanned, the frame range and then `check` tested against its
//      geometry;
//   4. the FrameWindow allocated, the remaining outputs created, in order;
//   5. the frames loaded, copied into the window, background subtracted;
//   6. the working arrays allocated (allocate_pair_arrays), then, in the
//      multi-tau functions, "\nCompleted the declaration";
//   7. a batch of pairs prepared (`batch`), then for every pair of the
//      batch: "a", "b" (multi-tau functions), "kkk", the records cleared,
//      the pair's traces set (`traces`), the trace record written (the low
//      32 bits of tpwave), `correlate` filling the records, the correlation
//      record (and the error record) written; each record followed by an
//      explicit positioning at its end;
//   8. the correlation, trace and error files closed, in this order.
//
// The first failure ends the call with its code and its one-line reason;
// files already created are closed and stay as they are, everything
// allocated is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "core/system/call_memory.h"
#include "core/tiff/tiff_stack_reader.h"

namespace xop {

// The output files of a pair call and when each is created.
enum class Output { trace, correlation, error };
enum class Created { before_stack_read, after_window_alloc };

struct OutputFile {
    Output role;
    const char* path;
    Created created;
};

// The working arrays of a pair call, in the order of their allocation; the
// trace and level arrays carry the names their allocation messages give them.
struct PairArrays {
    Array<float> correlation;   // the pair's correlation record
    Array<float> error;         // its error record (tif_program_s)
    Array<int64_t> twave;       // the first (leading) trace
    Array<int32_t> tpwave32;    // the low 32 bits of tpwave: the trace file's record
    Array<int64_t> tpwave;      // the second (delayed) trace
    Array<int64_t> twave3;      // the multi-tau correlator's level input, N elements
    Array<int64_t> tpwave3;
    Array<int64_t> twave2;      // its binned level, N / 2 elements
    Array<int64_t> tpwave2;
};

// The records of a pair: their length in floats, whether there is an
// error record, and their names in a no-memory reason, "no memory for the
// NAME of LENGTH UNIT" (e.g. "working array CorrelationRecord", "elements").
struct PairRecords {
    int64_t length = 0;
    bool error = false;                // tif_program_s
    const char* name = "correlation record";
    const char* error_name = "error record";
    const char* unit = "values";
};

// What allocate_pair_arrays allocates.
struct PairArraySizes {
    std::size_t frames = 0;            // N, the length of every trace
    PairRecords records;
    bool level_arrays = false;         // twave3 .. tpwave2, for the multi-tau correlator
};

// Allocates the arrays in the order of PairArrays: the records uncleared and
// without a message of their own, the others zero-filled, each failure of
// those printing its message (core/report/console_messages.h) before the reason.
// Returns 0 or kNoMemory; a record length beyond the address space counts as
// a failed allocation.
int32_t allocate_pair_arrays(const PairArraySizes& sizes, PairArrays& arrays);

struct PairCall {
    ReaderVariant reader;
    const char* stack_path = nullptr;
    // At most one file of each role, in the order their paths are checked.
    std::span<const OutputFile> outputs;
    int32_t first = 0;                 // frames first..last, 1-based, inclusive
    int32_t last = 0;
    double background = 0;
    std::size_t pairs = 0;             // records written to each output
    PairRecords records;
    bool multi_tau = false;            // the multi-tau functions' level arrays, messages and marks
    // Parameters tested against the scanned stack (width, height), before
    // the window is allocated: 0 or a refusal code.
    std::function<int32_t(const TiffStackReader&)> check;
    // Prepares the traces of a batch of pairs from k0 on, from the window's
    // frames (`width` samples a row), so that a frame is read once for many
    // pairs: sets `count` (1 or more, at most the pairs left) and returns 0 or
    // a refusal code.
    std::function<int32_t(std::size_t k0, std::span<const uint16_t* const> frames, int32_t width, std::size_t& count)>
        batch;
    // Sets the traces of pair k0 + j of the batch: the leading one in
    // twave, the delayed one in tpwave, N values each.
    std::function<void(std::size_t j, std::span<int64_t> twave, std::span<int64_t> tpwave)> traces;
    // Fills the records (arrays.correlation, arrays.error) from twave and
    // tpwave; the level arrays are its to use.
    std::function<void(PairArrays& arrays)> correlate;
};

int32_t run_pair_call(const PairCall& call);

}  // namespace xop
