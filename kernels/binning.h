// The binning of the multi-tau correlator's traces: each level's traces are
// the level before summed in pairs (an odd last element dropped), bins being
// exact integer sums.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/dispatch.h"

namespace xop {

// copy[i] = from[i], i < n, then bins[b] = copy[2 b] + copy[2 b + 1],
// b < n / 2, by the leaf of `kernels`; with `copy` null the bins alone, from
// `from`. `bins` may be `from`; every pair sum fits int64.
inline void bin_by_two(const int64_t* from, int64_t* copy, int64_t* bins, std::size_t n,
                       const KernelTable& kernels = active_kernels()) {
    kernels.bin_by_two(from, copy, bins, n);
}

}  // namespace xop
