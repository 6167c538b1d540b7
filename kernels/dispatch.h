// Which variant of the correlator kernels runs: the plain C++ loops (the
// reference every other variant reproduces bit for bit), SSE2 or AVX2. The
// processor is asked once, on the first call; tests and benchmarks may force
// any variant the processor has.
//
// The vector variants only regroup what the plain loops compute: integer
// sums in another order (exact), float running sums of independent lags side
// by side in the lanes of one register, each lane in the plain order. A
// variant that cannot be exact for some input (a bound it needs does not
// hold) hands that input to the plain loop.
#pragma once

#include <cstdint>

// The AVX2 kernels are compiled per function, so that the rest of a plug-in
// keeps the build's baseline (SSE2 on 32-bit Windows) and runs on processors
// without AVX2.
#if defined(__x86_64__) || defined(__i386__)
#define STACKCORR_X86 1
#define STACKCORR_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define STACKCORR_X86 0
#define STACKCORR_TARGET_AVX2
#endif

namespace xop {

enum class KernelPath : int32_t { plain, sse2, avx2 };

// The variant the kernels take: the forced one, else the best the processor has.
KernelPath kernel_path();

// Whether this processor (and this build) can run `path`. plain always can.
bool kernel_path_supported(KernelPath path);

// The best variant this processor has.
KernelPath best_kernel_path();

// Makes the kernels take `path` (it must be supported) until
// force_kernel_path is called again or reset_kernel_path.
void force_kernel_path(KernelPath path);
void reset_kernel_path();

const char* kernel_path_name(KernelPath path);

// Forces a variant for the lifetime of the object (tests, benchmarks).
class ScopedKernelPath {
public:
    explicit ScopedKernelPath(KernelPath path) : previous_(kernel_path()) { force_kernel_path(path); }
    ~ScopedKernelPath() { force_kernel_path(previous_); }
    ScopedKernelPath(const ScopedKernelPath&) = delete;
    ScopedKernelPath& operator=(const ScopedKernelPath&) = delete;

private:
    KernelPath previous_;
};

}  // namespace xop
