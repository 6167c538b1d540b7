#include "kernels/binning.h"

#include "kernels/variants.h"

namespace xop::plain {

void bin_by_two(const int64_t* from, int64_t* copy, int64_t* bins, std::size_t n) {
    if (copy == nullptr) {
        // Bin b reads elements 2 b and 2 b + 1, which no earlier bin has
        // written over: `bins` may be `from`.
        for (std::size_t b = 0; b < n / 2; ++b) bins[b] = from[2 * b] + from[2 * b + 1];
        return;
    }
    // Every element is copied before any bin is written: `bins` may be `from`.
    for (std::size_t i = 0; i < n; ++i) copy[i] = from[i];
    for (std::size_t b = 0; b < n / 2; ++b) bins[b] = copy[2 * b] + copy[2 * b + 1];
}

}  // namespace xop::plain
