#include "core/traces/double_traces.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace xop {

namespace {

template <class T>
DoubleBounds bounds_of(std::span<const void* const> frames, std::size_t samples) {
    DoubleBounds b;
    if (frames.empty() || samples == 0) return b;
    T lo = static_cast<const T*>(frames[0])[0], hi = lo;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const T* p = static_cast<const T*>(frames[f]);
        // v - v is 0 for every finite v and NaN for NaN and the infinities:
        // one pass in the samples' own type, which the compiler can run in
        // vector lanes, tells whether the frame is finite, and a second look
        // finds where it is not.
        unsigned bad = 0;
        for (std::size_t i = 0; i < samples; ++i) {
            const T v = p[i];
            bad |= static_cast<unsigned>(v - v != T(0));
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
        if (bad != 0) {
            for (std::size_t i = 0; i < samples; ++i) {
                const double v = static_cast<double>(p[i]);
                if (!std::isfinite(v)) return {static_cast<double>(lo), static_cast<double>(hi), false, f, i, v};
            }
        }
    }
    b.lowest = static_cast<double>(lo);
    b.highest = static_cast<double>(hi);
    return b;
}

// Frames a block of rows_of: each trace gets this many consecutive doubles a
// write (two cache lines), and the samples of a block's frames that
// neighbouring boxes read stay in the first-level cache between them.
constexpr std::size_t kFrameBlock = 16;

template <class T>
void rows_of(std::span<const void* const> frames, int32_t W, std::span<const int32_t> corners1,
             std::span<const int32_t> corners2, int32_t s, double background, std::span<double> leading,
             std::span<double> delayed) {
    const std::size_t N = frames.size(), pairs = corners1.size();
    const auto at = [W](int32_t corner, int32_t dy, int32_t dx) {
        return static_cast<std::size_t>(corner) + static_cast<std::size_t>(dy) * static_cast<std::size_t>(W) +
               static_cast<std::size_t>(dx);
    };
    const auto box_sum = [&](const T* p, int32_t corner) {
        double sum = 0.0;
        for (int32_t dy = 0; dy < s; ++dy) {
            for (int32_t dx = 0; dx < s; ++dx) sum += static_cast<double>(p[at(corner, dy, dx)]) - background;
        }
        return sum;
    };
    // Blocks of frames, box by box within a block: every sum is the same
    // as frame by frame, each trace is written a block at a time.
    const T* block[kFrameBlock];
    for (std::size_t f0 = 0; f0 < N; f0 += kFrameBlock) {
        const std::size_t n = std::min(N - f0, kFrameBlock);
        for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<const T*>(frames[f0 + i]);
        const auto trace = [&](int32_t corner, double* out) {
            if (s == 1) {
                const auto at1 = static_cast<std::size_t>(corner);
                for (std::size_t i = 0; i < n; ++i) out[i] = 0.0 + (static_cast<double>(block[i][at1]) - background);
                return;
            }
            for (std::size_t i = 0; i < n; ++i) out[i] = box_sum(block[i], corner);
        };
        for (std::size_t j = 0; j < pairs; ++j) {
            double* lead = leading.data() + j * N + f0;
            double* late = delayed.data() + j * N + f0;
            trace(corners1[j], lead);
            if (corners2[j] != corners1[j]) {
                trace(corners2[j], late);
            } else if (late != lead) {
                std::copy(lead, lead + n, late);
            }
        }
    }
}

}  // namespace

DoubleBounds sample_bounds(const SampleFrames& frames, std::size_t samples, int threads) {
    const std::span<const void* const> all = frames.frames;
    const auto bounds_of_share = [&](std::span<const void* const> share) {
        switch (frames.type) {
            case SampleType::float32: return bounds_of<float>(share, samples);
            case SampleType::float64: return bounds_of<double>(share, samples);
            case SampleType::uint32: break;
        }
        return bounds_of<uint32_t>(share, samples);
    };
    // Shares of at least 64 frames, one a thread; a thread that cannot be
    // started leaves its share to the calling thread.
    const std::size_t shares =
        std::clamp<std::size_t>(all.size() / 64, 1, static_cast<std::size_t>(std::max(threads, 1)));
    std::vector<DoubleBounds> found;
    std::vector<std::thread> pool;
    try {
        found.resize(shares);
        pool.reserve(shares);
    } catch (const std::bad_alloc&) {
        return bounds_of_share(all);
    }
    const auto run_share = [&](std::size_t j) {
        const std::size_t from = j * all.size() / shares, to = (j + 1) * all.size() / shares;
        found[j] = bounds_of_share(all.subspan(from, to - from));
        found[j].frame += from;
    };
    for (std::size_t j = 1; j < shares; ++j) {
        try {
            pool.emplace_back(run_share, j);
        } catch (const std::system_error&) {
            for (std::size_t k = j; k < shares; ++k) run_share(k);
            break;
        }
    }
    run_share(0);
    for (std::thread& t : pool) t.join();
    DoubleBounds b = found[0];
    for (std::size_t j = 0; j < shares; ++j) {
        if (!found[j].finite) return found[j];  // the first in frame order
        b.lowest = std::min(b.lowest, found[j].lowest);
        b.highest = std::max(b.highest, found[j].highest);
    }
    return b;
}

void double_trace_rows(const SampleFrames& frames, int32_t W, std::span<const int32_t> corners1,
                       std::span<const int32_t> corners2, int32_t s, double background, std::span<double> leading,
                       std::span<double> delayed) {
    switch (frames.type) {
        case SampleType::float32:
            rows_of<float>(frames.frames, W, corners1, corners2, s, background, leading, delayed);
            return;
        case SampleType::float64:
            rows_of<double>(frames.frames, W, corners1, corners2, s, background, leading, delayed);
            return;
        case SampleType::uint32: break;
    }
    rows_of<uint32_t>(frames.frames, W, corners1, corners2, s, background, leading, delayed);
}

}  // namespace xop
