#include "kernels/dispatch.h"

namespace xop {

namespace {

bool cpu_has(KernelPath path) {
    switch (path) {
        case KernelPath::plain:
            return true;
#if STACKCORR_X86
        case KernelPath::sse2:
            // The baseline of x86-64 and of the 32-bit Windows build.
#if defined(__SSE2__)
            return true;
#else
            return __builtin_cpu_supports("sse2");
#endif
        case KernelPath::avx2:
            // libgcc's check includes the operating system's saving of the
            // AVX registers (XGETBV).
            return __builtin_cpu_supports("avx2");
#else
        case KernelPath::sse2:
        case KernelPath::avx2:
            return false;
#endif
    }
    return false;
}

// -1: not yet chosen. Each call runs on one thread.
int32_t g_forced = -1;
int32_t g_best = -1;

}  // namespace

KernelPath best_kernel_path() {
    if (g_best < 0) {
#if STACKCORR_X86
        __builtin_cpu_init();
#endif
        KernelPath best = KernelPath::plain;
        if (cpu_has(KernelPath::sse2)) best = KernelPath::sse2;
        if (cpu_has(KernelPath::avx2)) best = KernelPath::avx2;
        g_best = static_cast<int32_t>(best);
    }
    return static_cast<KernelPath>(g_best);
}

bool kernel_path_supported(KernelPath path) {
    if (path == KernelPath::plain) return true;
    return static_cast<int32_t>(path) <= static_cast<int32_t>(best_kernel_path()) && cpu_has(path);
}

KernelPath kernel_path() { return g_forced >= 0 ? static_cast<KernelPath>(g_forced) : best_kernel_path(); }

void force_kernel_path(KernelPath path) {
    g_forced = kernel_path_supported(path) ? static_cast<int32_t>(path) : static_cast<int32_t>(KernelPath::plain);
}

void reset_kernel_path() { g_forced = -1; }

const char* kernel_path_name(KernelPath path) {
    switch (path) {
        case KernelPath::plain:
            return "plain";
        case KernelPath::sse2:
            return "sse2";
        case KernelPath::avx2:
            return "avx2";
    }
    return "?";
}

}  // namespace xop
