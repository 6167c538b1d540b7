// The floor under the blocking error (kernels/blocking_error.h), for the
// benchmarks: of every slot's series z(t) = x y / (mx my) - G (x / mx +
// y / my), only what no way of forming its bits can skip, the two correctly
// rounded quotients of every term that no table holds, x y / (mx my) and
// y / my (x / mx is a table's load for a pixel's counts), each from its
// lag's reciprocal by two fused corrections, four lags a register as the
// AVX2 variant runs them. Nothing is stored and nothing blocked.
#pragma once

#include <cstdint>
#include <span>

namespace xop {

// The sum of those quotients over every slot of the scale (m lags on level
// 0, m / 2 a binned level, `levels` levels) of `trace` with itself, so that
// none is left out; NaN where the processor lacks AVX2 with FMA.
double blocking_quotients_floor(std::span<const double> trace, int32_t m, int32_t levels);

}  // namespace xop
