/*
 * Passes the caller's arguments on through a va_list, between a prefix and a newline in separate
 * prints.
 */
#include "core/refusal.h"

#include <cstdarg>
#include <cstdio>

namespace xop {

int32_t refuse(int32_t code, const char* fmt, ...) {
    std::printf("\nstackcorr error %d: ", static_cast<int>(code));
    va_list args;
    va_start(args, fmt);
    std::vprintf(fmt, args);
    va_end(args);
    std::printf("\n");
    return code;
}

}  // namespace xop
