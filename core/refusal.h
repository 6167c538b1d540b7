// The one-line reason a call prints when it ends with a non-zero code.
#pragma once

#include <cstdint>

#include "core/printf_format.h"

namespace xop {

// Prints "\nstackcorr error CODE: REASON\n" to standard output and returns
// `code`, so a call can end with `return refuse(code, "...")`.
int32_t refuse(int32_t code, const char* fmt, ...)
    STACKCORR_PRINTF_FORMAT(2, 3);

}  // namespace xop
