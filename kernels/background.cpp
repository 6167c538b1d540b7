/*
 * Holds the one-sample rule that the plain loop applies directly, and that the vector variants
 * reach through that loop for leftover samples and backgrounds outside their range.
 */
#include "kernels/background.h"

#include <cmath>
#include <cstddef>

#include "kernels/variants.h"

namespace xop {

uint16_t subtract_background(uint16_t sample, double background) {
    const double difference = static_cast<double>(sample) - background;
    if (std::isnan(difference)) return 0;  // a NaN background
    // Clamped: below 0 is 0, above 65535 is 65535 (infinities included).
    if (difference <= 0.0) return 0;
    if (difference >= 65535.0) return 65535;
    // Both limits are handled before this cast because converting a double outside the uint16_t
    // range is undefined; 100 less 30.5 is 69.5, stored as 69.
    return static_cast<uint16_t>(difference);  // truncated toward zero
}

void subtract_background_samples(std::span<uint16_t> samples, double background, const KernelTable& kernels) {
    kernels.subtract_background(samples.data(), samples.size(), background);
}

namespace plain {

void subtract_background(uint16_t* s, std::size_t n, double background) {
    for (std::size_t i = 0; i < n; ++i) s[i] = xop::subtract_background(s[i], background);
}

}  // namespace plain

}  // namespace xop
