// The one-line reason a call prints when it ends with a non-zero code.
#pragma once

#include <cstdint>

#include "core/report/printf_format.h"

namespace xop {

// Prints "\nstackcorr error CODE: REASON\n" to standard output and returns
// `code`, so a call can end with `return refuse(code, "...")`.
int32_t refuse(int32_t code, const char* fmt, ...)
    STACKCORR_PRINTF_FORMAT(2, 3);

// Where refusals go instead of standard output when set: the Python module
// (python/) sets it once, when it is imported, to raise an exception with the
// reason in place of printing it. The plug-ins never set it. The reason is
// formatted into a buffer of kRefusalReasonBytes (longer reasons are cut).
using RefusalSink = void (*)(int32_t code, const char* reason);
inline RefusalSink refusal_sink = nullptr;
inline constexpr int kRefusalReasonBytes = 4096;

}  // namespace xop
