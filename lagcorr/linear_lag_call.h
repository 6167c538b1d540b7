// What the two linear-lag analyses share, linear_acf_random (one pair of
// regions) and linear_acf (a list of box pairs), from the result string to
// the stored result: everything after the index waves are converted. Both
// have the same ParamBlock and take the road of a correlating call
// (core/call/pair_call.h) with the linear-lag correlator; what differs, the pairs
// and how their traces are built, comes in a LagPairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "core/tiff/tiff_stack_reader.h"
#include "core/xop/param_blocks.h"

namespace xop {

struct LagPairs {
    // Number of trace pairs P; one record of each output file per pair.
    std::size_t count = 0;
    // Checks of the pairs against the frame geometry, once the stack is
    // scanned; `p7` is parameter 7 truncated. Returns 0 or a refusal code.
    std::function<int32_t(int32_t width, int32_t height, int32_t p7)> check;
    // Prepares a batch of pairs from k0 (0-based) on, from the window's
    // frames: sets `count` (1 or more) and returns 0 or a refusal code, as the
    // road's batch step (core/call/pair_call.h).
    std::function<int32_t(std::size_t k0, std::span<const uint16_t* const> frames, int32_t width, int32_t p7,
                          std::size_t& count)>
        batch;
    // Sets the traces of pair k0 + j of the batch: leading in twave, delayed
    // in tpwave.
    std::function<void(std::size_t j, std::span<int64_t> twave, std::span<int64_t> tpwave)> traces;
};

// Runs one linear-lag call on its ParamBlock after its index waves are
// converted: the result string of p1, p2, p3; first, last, p7 and L
// truncated (p4, p5, p7, p8); the paths copied (2006 for one of 1024 bytes
// or more); the trace file (p3) created before the stack (p1) is read; the
// stack read into a window of frames first..last with background p6
// subtracted, L >= 1 and pairs.check tested after the scan, the correlation
// file (p2) created once the window is allocated; then per pair: the traces
// zeroed, "kkk\n" printed, the traces built, tpwave32 written to the trace
// file, the traces correlated on L linear lags (linear_lag_corr) and the
// record written to the correlation file. Each record is followed by an
// explicit positioning at its end. On success the input strings are
// disposed of, the result string is in p->result and 0 is returned; on any
// other way out the result string is released, the inputs are left alone,
// every file that was created is closed and the code is returned.
int32_t run_linear_lag_call(RegionParams* p, const ReaderVariant& variant, const LagPairs& pairs);

}  // namespace xop
