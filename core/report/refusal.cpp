/*
 * Sends a formatted refusal to the sink if one is set, otherwise to standard output.
 */
#include "core/report/refusal.h"

#include <cstdarg>
#include <cstdio>

namespace xop {

int32_t refuse(int32_t code, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    if (refusal_sink != nullptr) {
        char reason[kRefusalReasonBytes];
        std::vsnprintf(reason, sizeof reason, fmt, args);
        va_end(args);
        // The reason lives in this call's buffer, so a sink must copy what it keeps.
        refusal_sink(code, reason);
        return code;
    }
    std::printf("\nstackcorr error %d: ", static_cast<int>(code));
    std::vprintf(fmt, args);
    va_end(args);
    std::printf("\n");
    return code;
}

}  // namespace xop
