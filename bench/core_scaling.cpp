// What the machine's cores give together on work that touches no memory,
// in two kinds: "chain", one dependent chain of integer multiplies and adds
// (a core's latency, which two programs sharing a core hide from each
// other), and "lanes", twelve independent chains of 16-bit multiply-adds in
// vector lanes, as the correlator's lag products run (a core's throughput,
// which they share). Each kind runs on one thread, then on N threads at
// once, the best of R rounds that alternate the two. Prints
//   {"threads": N, "chain": {"one_s": .., "all_s": .., "scaling": ..},
//    "lanes": {...}}
// on standard output, scaling being N one_s / all_s: a map's one-thread time
// over its N-thread time cannot pass the lanes' scaling by much on this
// machine at this moment (a core runs slower when all of them are busy, and
// cores that share their units give each other less).
//
// usage: core_scaling THREADS [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CORE_SCALING_X86 1
#endif

namespace {

volatile uint64_t sink;

using Seconds = double;

Seconds since(std::chrono::steady_clock::time_point begun) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
}

// About 0.1 s of dependent integer arithmetic on one core.
Seconds chain() {
    constexpr uint64_t kSteps = 80000000;
    const auto begun = std::chrono::steady_clock::now();
    uint64_t a = 1, b = 2, c = 3, d = 4;
    for (uint64_t i = 0; i < kSteps; ++i) {
        a = a * 6364136223846793005ULL + b;
        b ^= a >> 7;
        c = c * 2862933555777941757ULL + d;
        d ^= c >> 9;
    }
    sink = a + b + c + d;
    return since(begun);
}

#ifdef CORE_SCALING_X86
constexpr long kLaneSteps = 15000000;

__attribute__((target("avx2"))) Seconds lanes_avx2() {
    const auto begun = std::chrono::steady_clock::now();
    __m256i a[12];
    for (int j = 0; j < 12; ++j) a[j] = _mm256_set1_epi16(static_cast<short>(j + 1));
    const __m256i m = _mm256_set1_epi16(3);
    for (long i = 0; i < kLaneSteps; ++i) {
        for (int j = 0; j < 12; ++j) a[j] = _mm256_add_epi32(_mm256_madd_epi16(a[j], m), a[j]);
    }
    __m256i s = a[0];
    for (int j = 1; j < 12; ++j) s = _mm256_xor_si256(s, a[j]);
    sink = static_cast<uint64_t>(_mm256_extract_epi32(s, 0));
    return since(begun);
}

Seconds lanes_sse2() {
    const auto begun = std::chrono::steady_clock::now();
    __m128i a[12];
    for (int j = 0; j < 12; ++j) a[j] = _mm_set1_epi16(static_cast<short>(j + 1));
    const __m128i m = _mm_set1_epi16(3);
    for (long i = 0; i < kLaneSteps; ++i) {
        for (int j = 0; j < 12; ++j) a[j] = _mm_add_epi32(_mm_madd_epi16(a[j], m), a[j]);
    }
    __m128i s = a[0];
    for (int j = 1; j < 12; ++j) s = _mm_xor_si128(s, a[j]);
    sink = static_cast<uint64_t>(_mm_cvtsi128_si32(s));
    return since(begun);
}

Seconds lanes() { return __builtin_cpu_supports("avx2") ? lanes_avx2() : lanes_sse2(); }
#else
// Elsewhere the lanes are the compiler's: twelve independent chains.
Seconds lanes() {
    const auto begun = std::chrono::steady_clock::now();
    uint32_t a[12];
    for (uint32_t j = 0; j < 12; ++j) a[j] = j + 1;
    for (long i = 0; i < 15000000; ++i) {
        for (int j = 0; j < 12; ++j) a[j] = a[j] * 3 + (a[j] >> 3);
    }
    uint32_t s = 0;
    for (uint32_t v : a) s ^= v;
    sink = s;
    return since(begun);
}
#endif

struct Scaling {
    Seconds one = 1e9, all = 1e9;
};

// The best of `rounds` of `work` alone and on `threads` threads at once;
// false where a thread does not start.
bool measure(Seconds (*work)(), long threads, long rounds, Scaling& out) {
    for (long r = 0; r < rounds; ++r) {
        out.one = std::min(out.one, work());
        const auto begun = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        try {
            for (long t = 0; t < threads; ++t) pool.emplace_back([work] { work(); });
        } catch (const std::system_error&) {
            for (std::thread& t : pool) t.join();
            std::fprintf(stderr, "core_scaling: only %zu of %ld threads started\n", pool.size(), threads);
            return false;
        }
        for (std::thread& t : pool) t.join();
        out.all = std::min(out.all, since(begun));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: core_scaling THREADS [ROUNDS]\n");
        return 2;
    }
    const long threads = std::strtol(argv[1], nullptr, 10);
    const long rounds = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 5;
    if (threads < 1 || threads > 4096 || rounds < 1 || rounds > 1000) {
        std::fprintf(stderr, "core_scaling: THREADS 1 .. 4096, ROUNDS 1 .. 1000\n");
        return 2;
    }
    Scaling c, l;
    if (!measure(chain, threads, rounds, c) || !measure(lanes, threads, rounds, l)) return 1;
    const auto n = static_cast<double>(threads);
    std::printf("{\"threads\": %ld, \"chain\": {\"one_s\": %.6f, \"all_s\": %.6f, \"scaling\": %.4f}, "
                "\"lanes\": {\"one_s\": %.6f, \"all_s\": %.6f, \"scaling\": %.4f}}\n",
                threads, c.one, c.all, n * c.one / c.all, l.one, l.all, n * l.one / l.all);
    return 0;
}
