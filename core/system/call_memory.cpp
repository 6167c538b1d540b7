/*
 * Hands out C heap blocks after asking the fault seam and the size limit, and counts those still
 * held.
 */
#include "core/system/call_memory.h"

#include <cstdlib>

#include "core/system/fault_injection.h"

namespace xop {

namespace {
long g_live = 0;
}

void* allocate_bytes(std::size_t bytes, bool zeroed) {
    if (fault::should_fail(fault::Point::allocation) || bytes > fault::allocation_limit()) return nullptr;
    // malloc(0) may return nullptr, which callers would take for no memory.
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

bool reserve_bytes(std::size_t bytes) {
    return !fault::should_fail(fault::Point::allocation) && bytes <= fault::allocation_limit();
}

void* shrink_bytes(void* p, std::size_t bytes) {
    if (p == nullptr) return p;
    void* q = std::realloc(p, bytes == 0 ? 1 : bytes);
    // A failed realloc leaves the old block valid, so it is kept; the live count stays the same
    // either way.
    return q != nullptr ? q : p;
}

long live_allocations() { return g_live; }

}  // namespace xop
