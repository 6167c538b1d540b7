// What the machine's cores give together on work that touches no memory:
// the same chain of integer multiplies and adds on one thread, then on N
// threads at once, each the best of R rounds that alternate the two. Prints
// {"threads": N, "one_s": ..., "all_s": ..., "scaling": N one_s / all_s} on
// standard output: a map's one-thread time over its N-thread time cannot
// pass this scaling on this machine at this moment (a core runs slower when
// all of them are busy).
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

namespace {

volatile uint64_t sink;

// About 0.1 s of dependent integer arithmetic on one core.
double spin() {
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
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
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
    double one = 1e9, all = 1e9;
    for (long r = 0; r < rounds; ++r) {
        one = std::min(one, spin());
        const auto begun = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        try {
            for (long t = 0; t < threads; ++t) pool.emplace_back([] { spin(); });
        } catch (const std::system_error&) {
            for (std::thread& t : pool) t.join();
            std::fprintf(stderr, "core_scaling: only %zu of %ld threads started\n", pool.size(), threads);
            return 1;
        }
        for (std::thread& t : pool) t.join();
        all = std::min(all, std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
    }
    std::printf("{\"threads\": %ld, \"one_s\": %.6f, \"all_s\": %.6f, \"scaling\": %.4f}\n", threads, one, all,
                static_cast<double>(threads) * one / all);
    return 0;
}
