// make_bench_stack: writes the recording `make bench` measures on, a 16-bit
// multi-page TIFF of the size of a real imaging-FCS acquisition.
//
//   make_bench_stack OUT.tif WIDTH HEIGHT FRAMES [SEED]
//
// Point particles diffuse over the frame (2-D Brownian motion, periodic at
// the edges), one for every 64 pixels, each imaged through a Gaussian spot
// (sigma 1.5 pixels, 200 counts at its centre) on a background of 100
// counts; every pixel's count is drawn from a Poisson distribution around
// its expected value.
//
// The same seed gives the same file on the same standard library, whatever
// the number of threads: the particles move on one generator, and the noise
// of frame f comes from a generator seeded with (seed, f) alone.
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "tools/stacks/grey_tiff.h"

namespace {

using stack_tools::parse_positive;

constexpr double kBackground = 100.0;
constexpr double kPeak = 200.0;
constexpr double kSigma = 1.5;
constexpr double kStep = 0.35;  // standard deviation of a particle's move along x and y, pixels a frame
constexpr long kReach = 6;      // a spot is drawn within +-kReach pixels of its particle (4 sigma)
constexpr long kChunk = 256;    // frames made between two writes

int usage() {
    std::fprintf(stderr, "usage: make_bench_stack OUT.tif WIDTH HEIGHT FRAMES [SEED]\n");
    return 2;
}

struct Particle {
    double x, y;
};

// Adds each particle's spot to the expected counts of one frame. The spot is
// separable: exp(-(dx^2 + dy^2) / 2 sigma^2) = gx(dx) x gy(dy).
void draw_spots(const std::vector<Particle>& particles, long width, long height, double* expected) {
    std::fill(expected, expected + width * height, kBackground);
    double gx[2 * kReach + 1], gy[2 * kReach + 1];
    for (const Particle& p : particles) {
        const long cx = std::lround(p.x), cy = std::lround(p.y);
        for (long d = -kReach; d <= kReach; ++d) {
            const double dx = static_cast<double>(cx + d) - p.x, dy = static_cast<double>(cy + d) - p.y;
            gx[d + kReach] = std::exp(-dx * dx / (2 * kSigma * kSigma));
            gy[d + kReach] = kPeak * std::exp(-dy * dy / (2 * kSigma * kSigma));
        }
        for (long j = -kReach; j <= kReach; ++j) {
            const long y = ((cy + j) % height + height) % height;
            double* row = expected + y * width;
            for (long i = -kReach; i <= kReach; ++i) {
                const long x = ((cx + i) % width + width) % width;
                row[x] += gy[j + kReach] * gx[i + kReach];
            }
        }
    }
}

// Poisson counts around the expected values of frame `frame`.
void add_noise(long seed, long frame, const double* expected, uint16_t* out, std::size_t samples) {
    std::seed_seq seq{static_cast<uint32_t>(seed), static_cast<uint32_t>(frame), static_cast<uint32_t>(frame >> 32)};
    std::mt19937_64 rng(seq);
    for (std::size_t i = 0; i < samples; ++i) {
        std::poisson_distribution<int> counts(expected[i]);
        out[i] = static_cast<uint16_t>(std::min(counts(rng), 65535));
    }
}

bool write_frame(TIFF* tif, long width, long height, uint16_t* samples) {
    stack_tools::set_grey16_frame_tags(tif, width, height);
    const auto bytes = static_cast<tmsize_t>(width * height * 2);
    return TIFFWriteEncodedStrip(tif, 0, samples, bytes) == bytes && TIFFWriteDirectory(tif);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) return usage();
    long width = 0, height = 0, frames = 0, seed = 2026;
    if (!parse_positive(argv[2], 4096, width) || !parse_positive(argv[3], 4096, height) ||
        !parse_positive(argv[4], 100000, frames) || (argc == 6 && !parse_positive(argv[5], 1L << 30, seed))) {
        return usage();
    }
    const auto samples = static_cast<std::size_t>(width * height);
    const long chunk = std::min(frames, kChunk);

    TIFF* tif = TIFFOpen(argv[1], "wl");
    if (tif == nullptr) {
        std::fprintf(stderr, "make_bench_stack: cannot create %s\n", argv[1]);
        return 1;
    }

    std::mt19937_64 rng(static_cast<uint64_t>(seed));
    std::uniform_real_distribution<double> where(0.0, 1.0);
    std::normal_distribution<double> step(0.0, kStep);
    std::vector<Particle> particles(static_cast<std::size_t>(std::max(1L, width * height / 64)));
    for (Particle& p : particles) {
        p = {where(rng) * static_cast<double>(width), where(rng) * static_cast<double>(height)};
    }

    std::vector<double> expected(samples * static_cast<std::size_t>(chunk));
    std::vector<uint16_t> counts(samples * static_cast<std::size_t>(chunk));
    const long threads = std::clamp(static_cast<long>(std::thread::hardware_concurrency()), 1L, 16L);
    for (long first = 0; first < frames; first += chunk) {
        const long n = std::min(chunk, frames - first);
        for (long k = 0; k < n; ++k) {
            for (Particle& p : particles) {
                p.x = std::fmod(p.x + step(rng) + static_cast<double>(width), static_cast<double>(width));
                p.y = std::fmod(p.y + step(rng) + static_cast<double>(height), static_cast<double>(height));
            }
            draw_spots(particles, width, height, expected.data() + samples * static_cast<std::size_t>(k));
        }
        std::vector<std::thread> workers;
        for (long t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (long k = t; k < n; k += threads) {
                    add_noise(seed, first + k, expected.data() + samples * static_cast<std::size_t>(k),
                              counts.data() + samples * static_cast<std::size_t>(k), samples);
                }
            });
        }
        for (std::thread& w : workers) w.join();
        for (long k = 0; k < n; ++k) {
            if (!write_frame(tif, width, height, counts.data() + samples * static_cast<std::size_t>(k))) {
                std::fprintf(stderr, "make_bench_stack: cannot write %s\n", argv[1]);
                TIFFClose(tif);
                return 1;
            }
        }
    }
    TIFFClose(tif);
    std::printf("wrote %s: %ld x %ld pixels, %ld frames, %zu particles, 16 bits a sample\n", argv[1], width, height,
                frames, particles.size());
    return 0;
}
