/*
 * Wraps malloc and calloc with a count of live blocks and a one-shot simulated failure.
 */
#include "core/call_memory.h"

#include <cstdlib>

namespace xop {

namespace {
long g_live = 0;
long g_fail_countdown = -1;
}

void fail_allocation_after(long successes) { g_fail_countdown = successes < 0 ? -1 : successes; }

void* allocate_bytes(std::size_t bytes, bool zeroed) {
    // After fail_allocation_after(2), two calls pass, the third returns null and the countdown
    // disarms itself.
    if (g_fail_countdown == 0) {
        g_fail_countdown = -1;
        return nullptr;
    }
    if (g_fail_countdown > 0) --g_fail_countdown;
    // With at least one byte asked for, null can only mean failure.
    if (bytes == 0) bytes = 1;
    void* p = zeroed ? std::calloc(bytes, 1) : std::malloc(bytes);
    if (p != nullptr) ++g_live;
    return p;
}

void release_bytes(void* p) {
    if (p == nullptr) return;
    --g_live;
    std::free(p);
}

long live_allocations() { return g_live; }

}  // namespace xop
