// What the machine's cores give together on work that touches no memory,
// in two kinds: "chain", one dependent chain of integer multiplies and adds
// (a core's latency, which two programs sharing a core hide from each
// other), and "lanes", the correlator's own lag products of 16-bit samples
// (the kernel table's lag_products_small, as the map's level 0 runs it) on
// traces that stay in a core's first cache (a core's vector throughput,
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

#include "kernels/dispatch.h"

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

// About 0.1 s of the correlator's 16-bit lag products: 16 lags of two
// traces of 1024 samples (16 kB each), again and again.
Seconds lanes() {
    constexpr std::size_t kLength = 1024, kLags = 16, kRepeats = 40000;
    std::vector<int64_t> a(kLength), b(kLength), out(kLags);
    for (std::size_t i = 0; i < kLength; ++i) {
        a[i] = static_cast<int64_t>((i * 7919) % 30000);
        b[i] = static_cast<int64_t>((i * 104729) % 30000);
    }
    const xop::KernelTable& kernels = xop::active_kernels();
    const auto begun = std::chrono::steady_clock::now();
    uint64_t total = 0;
    for (std::size_t r = 0; r < kRepeats; ++r) {
        kernels.lag_products_small(a.data(), b.data(), kLength, 0, kLength - kLags, 0, kLags, true, out.data());
        total += static_cast<uint64_t>(out[r % kLags]);
        a[r % kLength] = static_cast<int64_t>(total % 30000);
    }
    sink = total;
    return since(begun);
}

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
