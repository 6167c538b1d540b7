// The road of every call that correlates pairs of intensity traces
// (tif_program_s and tif_program on box pairs, randomshape_program and
// linear_acf_random on one pair of regions, linear_acf on box pairs), once its
// ParamBlock is marshalled. What differs between the functions is in their
// CallTables (core/call/call_table.h): the outputs, the checks, boxes or
// regions, the correlator and the marks; the road does the rest, in this
// order:
//
//   1. the output paths checked against the stack and each other, in the
//      order of `outputs` (kOutputPathClash), before any file is created;
//   2. the outputs created that come before the stack is read (the trace
//      file), in that order;
//   3. the stack scanned, the frame range and then the table's checks
//      tested against its geometry;
//   4. the FrameWindow allocated, the remaining outputs created, in order;
//   5. the frames loaded, copied into the window, background subtracted;
//   6. the working arrays allocated (allocate_pair_arrays), then the table's
//      `arrays_ready` mark ("\nCompleted the declaration" in the multi-tau
//      functions);
//   7. a batch of pairs prepared (boxes: as many as one pass over the frames
//      serves; regions: the one pair), then for every pair of the batch (the
//      error mode correlates up to four pairs together first, which prints
//      and writes nothing): the
//      table's pair marks ("a", "b", "kkk"), the records cleared, the pair's
//      traces set with its trace record (the low 32 bits of tpwave), the
//      correlator filling the records; the records of a run of pairs (about
//      1 MiB of them) are then written, the trace records in one write, the
//      correlation records (and the error records) in one write each, each
//      write followed by an explicit positioning at its end (pairs whose
//      records pass 1 MiB are written one by one, in that order);
//   8. the correlation, trace and error files closed, in this order.
//
// The first failure ends the call with its code and its one-line reason;
// files already created are closed and stay as they are, everything
// allocated is released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/call/call_table.h"
#include "core/system/call_memory.h"

namespace xop {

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
    // The error mode's other pairs of a group correlated together
    // (multi_tau_error_group): their traces and level arrays, then their
    // records.
    Array<int64_t> group;
    Array<float> group_records;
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
    std::size_t group = 1;             // pairs correlated together (error mode); the others' arrays last
};

// Allocates the arrays in the order of PairArrays: the records uncleared and
// without a message of their own, the others zero-filled, each failure of
// those printing its message (core/report/console_messages.h) before the reason.
// Returns 0 or kNoMemory; a record length beyond the address space counts as
// a failed allocation.
int32_t allocate_pair_arrays(const PairArraySizes& sizes, PairArrays& arrays);

// A correlating call, marshalled: its table and the values of its
// parameters.
struct PairCall {
    const CallTable* table = nullptr;
    std::array<const char*, kPathRoles> paths{};  // by path_slot(role); the table's roles only
    int32_t first = 0;                 // frames first..last, 1-based, inclusive
    int32_t last = 0;
    double background = 0;
    int32_t side = 0;                  // box side s
    int32_t m = 0;                     // lags per level
    int32_t L = 0;                     // levels, or linear lags
    std::span<const int32_t> wave1;    // the leading boxes' corners, or region 1's pixels
    std::span<const int32_t> wave2;    // the delayed ones

    const char* path(Role r) const { return paths[path_slot(r)]; }
};

// The member holding the integer of role `r` (first, last, side, m, L);
// nullptr for a role that keeps none (the unused parameter, and every role
// that is no integer).
constexpr int32_t PairCall::*integer_member(Role r) {
    switch (r) {
        case Role::first: return &PairCall::first;
        case Role::last: return &PairCall::last;
        case Role::side: return &PairCall::side;
        case Role::m: return &PairCall::m;
        case Role::L: return &PairCall::L;
        default: return nullptr;
    }
}

int32_t run_pair_call(const PairCall& call);

}  // namespace xop
