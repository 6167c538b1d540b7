// make_sample_stack: writes a synthetic camera recording as a 16-bit
// multi-page TIFF, for the demo and for trying the plug-ins out.
//
//   make_sample_stack OUT.tif [WIDTH HEIGHT FRAMES [SEED]]
//
// A few bright spots diffuse over the frame (Gaussian random walks, Gaussian
// profiles) on a camera offset of 100 counts; every pixel's count is drawn
// from a Poisson distribution around its expected value. The same seed gives
// the same file on the same standard library.
#include <tiffio.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tools/stacks/grey_tiff.h"

namespace {

using stack_tools::parse_positive;

struct Spot {
    double x, y;
};

int usage() {
    std::fprintf(stderr, "usage: make_sample_stack OUT.tif [WIDTH HEIGHT FRAMES [SEED]]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 5 && argc != 6) return usage();
    long width = 64, height = 48, frames = 400, seed = 2026;
    if (argc >= 5 && (!parse_positive(argv[2], 4096, width) || !parse_positive(argv[3], 4096, height) ||
                      !parse_positive(argv[4], 100000, frames))) {
        return usage();
    }
    if (argc == 6 && !parse_positive(argv[5], 1L << 30, seed)) return usage();

    TIFF* tif = TIFFOpen(argv[1], "wl");
    if (tif == nullptr) {
        std::fprintf(stderr, "make_sample_stack: cannot create %s\n", argv[1]);
        return 1;
    }

    std::mt19937_64 rng(static_cast<uint64_t>(seed));
    std::normal_distribution<double> step(0.0, 0.6);
    std::uniform_real_distribution<double> where(0.0, 1.0);
    const double offset = 100.0, brightness = 400.0, sigma = 1.5;
    std::vector<Spot> spots(5);
    for (Spot& s : spots) s = {where(rng) * static_cast<double>(width), where(rng) * static_cast<double>(height)};

    std::vector<uint16_t> row(static_cast<std::size_t>(width));
    for (long f = 0; f < frames; ++f) {
        stack_tools::set_grey16_frame_tags(tif, width, height);
        TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(f), static_cast<uint16_t>(frames));
        for (Spot& s : spots) {
            s.x = std::fmod(s.x + step(rng) + static_cast<double>(width), static_cast<double>(width));
            s.y = std::fmod(s.y + step(rng) + static_cast<double>(height), static_cast<double>(height));
        }
        for (long y = 0; y < height; ++y) {
            for (long x = 0; x < width; ++x) {
                double expected = offset;
                for (const Spot& s : spots) {
                    const double dx = static_cast<double>(x) - s.x, dy = static_cast<double>(y) - s.y;
                    expected += brightness * std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
                }
                std::poisson_distribution<int> counts(expected);
                row[static_cast<std::size_t>(x)] = static_cast<uint16_t>(std::min(counts(rng), 65535));
            }
            if (TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0) < 0) {
                std::fprintf(stderr, "make_sample_stack: cannot write %s\n", argv[1]);
                TIFFClose(tif);
                return 1;
            }
        }
        if (!TIFFWriteDirectory(tif)) {
            std::fprintf(stderr, "make_sample_stack: cannot write %s\n", argv[1]);
            TIFFClose(tif);
            return 1;
        }
    }
    TIFFClose(tif);
    std::printf("wrote %s: %ld x %ld pixels, %ld frames, 16 bits a sample\n", argv[1], width, height, frames);
    return 0;
}
