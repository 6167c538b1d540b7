/*
 * Keeps process-wide counters per kind of point, which should_fail() advances and compares with
 * the armed number. start() and stop() replace the whole state, so arm() must come after start();
 * the two size limits lie outside it and survive both.
 */
#include "core/system/fault_injection.h"

#include <cstdint>

namespace xop::fault {

namespace {

struct State {
    bool active = false;
    Counts passed{};
    Counts armed{};
    std::array<bool, kPointKinds> sticky{};
    Counts failed{};
};

State g_state;
std::size_t g_allocation_limit = SIZE_MAX;
std::size_t g_read_limit = SIZE_MAX;

}  // namespace

void start() {
    g_state = State{};
    g_state.active = true;
}

void arm(Point kind, long n, bool sticky) {
    const auto k = static_cast<std::size_t>(kind);
    g_state.armed[k] = n;
    g_state.sticky[k] = sticky;
}

void stop() { g_state = State{}; }

Counts counts() { return g_state.passed; }

long failures(Point kind) { return g_state.failed[static_cast<std::size_t>(kind)]; }

bool should_fail(Point kind) {
    if (!g_state.active) return false;
    const auto k = static_cast<std::size_t>(kind);
    const long n = ++g_state.passed[k];
    const long armed = g_state.armed[k];
    // With armed = 3, only the third point fails, or the third and every later one when sticky;
    // armed = 0 fails nothing.
    const bool fail = armed > 0 && (n == armed || (g_state.sticky[k] && n > armed));
    if (fail) ++g_state.failed[k];
    return fail;
}

void limit_allocations(std::size_t bytes) { g_allocation_limit = bytes; }

std::size_t allocation_limit() { return g_allocation_limit; }

void limit_reads(std::size_t bytes) { g_read_limit = bytes; }

std::size_t read_limit() { return g_read_limit; }

}  // namespace xop::fault
