#include "core/traces/box_map.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "core/system/helper_threads.h"
#include "core/traces/box_traces.h"
#include "kernels/background.h"
#include "kernels/blocking_error.h"
#include "kernels/mean_image.h"
#include "kernels/multi_tau.h"
#include "kernels/multi_tau_double.h"
#include "kernels/pixel_rows.h"

namespace xop {

namespace {

// The traces of `chunk` boxes of the map at a time, in raster order, per
// worker: at most about 4 MB of 64-bit sums a trace set, or 8 MB of the
// 16-bit samples of single pixels.
std::size_t chunk_of(std::size_t frames, std::size_t bytes_a_sample = sizeof(int64_t)) {
    // 16-bit traces take up to 32 boxes, a cache line of each frame: every
    // worker's traces then stay in the cache the workers share until they
    // are correlated (with 128 boxes, 5 MB a worker on 20,000 frames, the
    // fifteen workers' traces went out to memory and back, and the last
    // chunks kept the other cores waiting longer).
    const bool narrow = bytes_a_sample < sizeof(int64_t);
    std::size_t c = (std::size_t{narrow ? 8u : 4u} << 20) / (std::max<std::size_t>(frames, 1) * bytes_a_sample);
    std::size_t p = 1;
    while (p * 2 <= c && p < (narrow ? 32u : 64u)) p *= 2;
    return p;
}

// The boxes of a chunk: for box k0 + j its corner, its partner's (its own
// when the partner leaves the frame) and whether the partner lies inside.
struct ChunkBoxes {
    std::vector<int32_t> corners1, corners2;
    std::vector<char> inside;

    explicit ChunkBoxes(std::size_t chunk) : corners1(chunk), corners2(chunk), inside(chunk) {}

    void place(const BoxMapRequest& q, std::size_t cols, std::size_t k0, std::size_t count) {
        const int64_t W = q.width, H = q.height, s = q.box;
        const int64_t origin = q.origin_row;  // the frames' first pixel row
        for (std::size_t j = 0; j < count; ++j) {
            const auto r = q.first_row + static_cast<int64_t>((k0 + j) / cols);
            const auto col = static_cast<int64_t>((k0 + j) % cols);
            const int64_t y0 = r * s, x0 = col * s, y1 = y0 + q.dy, x1 = x0 + q.dx;
            inside[j] = y1 >= 0 && x1 >= 0 && y1 + s <= H && x1 + s <= W;
            corners1[j] = static_cast<int32_t>((y0 - origin) * W + x0);
            corners2[j] = inside[j] ? static_cast<int32_t>((y1 - origin) * W + x1) : corners1[j];
        }
    }
};

// Box k's slots of one output (empty when the request does not fill it).
template <class T>
std::span<T> slots_of(std::span<T> all, std::size_t k, std::size_t R) {
    return all.empty() ? std::span<T>() : all.subspan(k * R, R);
}

// Box k's segments (empty when the request asks for none).
std::span<float> segments_of(std::span<float> all, std::size_t k, int32_t blocks, std::size_t R) {
    const std::size_t each = static_cast<std::size_t>(std::max(blocks, 0)) * R;
    return all.empty() || each == 0 ? std::span<float>() : all.subspan(k * each, each);
}

// The exact map of 16-bit frames: the plug-ins' traces and correlator.
// Boxes of one pixel keep their traces as the 16-bit samples, a chunk at a
// time: more boxes a chunk for the same memory, so each frame's page is
// visited less often. Without the blocking error they are correlated
// straight from the samples (multi_tau_correlate_samples); with it one
// box's are widened to 64 bits as it is correlated. Without a shift the
// partner's trace is the box's own.
class ExactChunks {
public:
    // One worker's traces and working arrays.
    struct Work {
        std::vector<uint16_t> pixels;  // single pixels: the chunk's leading rows, then its delayed rows
        std::vector<int64_t> leading, delayed;
        ChunkBoxes boxes;
        std::vector<int64_t> twave3, tpwave3, twave2, tpwave2;
        BlockingWork blocking;
        std::vector<float> sd;  // the blocking error of a box whose segments alone are asked for

        // `traces`: the boxes' 64-bit traces, one box's for pixels widened
        // from their samples (none where the samples are correlated as
        // they are).
        Work(std::size_t chunk, std::size_t N, bool pixels_only, bool shifted, bool with_blocking, std::size_t R,
             std::size_t traces)
            : pixels(pixels_only ? chunk * N * (shifted ? 2 : 1) : 0), leading(traces * N), delayed(traces * N),
              boxes(chunk), twave3(N), tpwave3(N), twave2(N / 2), tpwave2(N / 2), blocking(with_blocking ? N : 0),
              sd(R) {}
    };

    ExactChunks(std::span<const uint16_t* const> frames, const BoxMapRequest& q, const BoxMapOutputs& out,
                uint16_t offset = 0)
        : frames_(frames), out_(out), offset_(offset), pixels_(q.box == 1), shifted_(q.dy != 0 || q.dx != 0),
          samples_(pixels_ && !q.error && out.sd.empty() && out.segments.empty()) {}

    std::size_t frames() const { return frames_.size(); }
    std::size_t chunk() const {
        return chunk_of(frames(), pixels_ ? sizeof(uint16_t) : sizeof(int64_t));
    }
    Work work(std::size_t chunk, std::size_t R) const {
        return Work(chunk, frames_.size(), pixels_, shifted_, !out_.sd.empty() || !out_.segments.empty(), R,
                    samples_ ? 0 : pixels_ ? 1 : chunk);
    }

    void run(const BoxMapRequest& q, std::size_t cols, std::size_t R, std::size_t k0, std::size_t count,
             Work& w) const {
        const std::size_t N = frames_.size();
        const int64_t s = q.box;
        w.boxes.place(q, cols, k0, count);
        const auto corners1 = std::span<const int32_t>(w.boxes.corners1).first(count);
        const auto corners2 = std::span<const int32_t>(w.boxes.corners2).first(count);
        if (pixels_) {
            pixel_trace_rows(frames_, corners1, corners2, w.pixels.data(),
                             shifted_ ? w.pixels.data() + count * N : nullptr);
        } else {
            box_trace_rows(frames_, q.width, corners1, corners2, q.box, std::span<int64_t>(w.leading).first(count * N),
                           std::span<int64_t>(w.delayed).first(count * N));
        }
        if (samples_) {
            correlate_samples(q, R, k0, count, w);
            return;
        }
        // Every sample is at least the offset, so each box sum less s^2
        // offsets is the sum of the samples less it, exactly.
        const int64_t less = s * s * offset_;
        constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
        for (std::size_t j = 0; j < count; ++j) {
            const std::size_t k = k0 + j;
            int64_t* x_at = pixels_ ? w.leading.data() : w.leading.data() + j * N;
            int64_t* y_at = pixels_ ? w.delayed.data() : w.delayed.data() + j * N;
            int64_t sum = 0;
            std::optional<LagSumBound> bound;
            if (pixels_) {
                // The samples less the offset widened in one pass that finds
                // their sum and their largest, the correlator's bound.
                const auto less16 = static_cast<uint16_t>(offset_);
                const uint16_t* from = w.pixels.data() + j * N;
                const uint64_t most_a = widen_samples(from, N, less16, x_at, nullptr, &sum);
                const uint64_t most_b =
                    shifted_ ? widen_samples(w.pixels.data() + (count + j) * N, N, less16, y_at, nullptr) : most_a;
                bound = LagSumBound{most_a, most_b, true};
            } else {
                for (std::size_t f = 0; f < N; ++f) {
                    x_at[f] -= less;
                    y_at[f] -= less;
                    sum += x_at[f];
                }
            }
            const std::span<const int64_t> x(x_at, N), y(pixels_ && !shifted_ ? x_at : y_at, N);
            out_.mean[k] = N == 0 ? 0.0
                                  : static_cast<double>(sum) / static_cast<double>(N) /
                                        (static_cast<double>(s) * static_cast<double>(s));
            const std::span<float> record = slots_of(out_.g, k, R), e = slots_of(out_.err, k, R),
                                   sd = slots_of(out_.sd, k, R);
            const std::span<float> cut = segments_of(out_.segments, k, q.segments, R);
            if (!w.boxes.inside[j]) {
                std::fill(record.begin(), record.end(), kNaN);
                std::fill(e.begin(), e.end(), kNaN);
                std::fill(sd.begin(), sd.end(), kNaN);
                std::fill(cut.begin(), cut.end(), kNaN);
                continue;
            }
            if (!sd.empty() || !cut.empty()) {
                const BlockingOutput segments{q.segments, cut};
                blocking_error(x, y, q.m, q.levels, w.blocking, sd.empty() ? std::span<float>(w.sd) : sd,
                               cut.empty() ? nullptr : &segments);
            }
            std::fill(record.begin(), record.end(), 0.0f);
            std::fill(e.begin(), e.end(), 0.0f);
            multi_tau_correlate(x, y, box_scale(q.m, q.levels),
                                q.error ? MultiTauMode::error_estimate : MultiTauMode::exact,
                                MultiTauWork{w.twave3, w.tpwave3, w.twave2, w.tpwave2}, record, e, active_kernels(),
                                bound);
        }
    }

private:
    // The chunk's single pixels in the exact mode without the blocking
    // error, from their samples: the bytes of their widened traces.
    void correlate_samples(const BoxMapRequest& q, std::size_t R, std::size_t k0, std::size_t count, Work& w) const {
        const std::size_t N = frames_.size();
        const auto less = static_cast<uint16_t>(offset_);
        constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
        const MultiTauWork work{w.twave3, w.tpwave3, w.twave2, w.tpwave2};
        for (std::size_t j = 0; j < count; ++j) {
            const std::size_t k = k0 + j;
            const std::span<const uint16_t> x(w.pixels.data() + j * N, N);
            const std::span<const uint16_t> y =
                shifted_ ? std::span<const uint16_t>(w.pixels.data() + (count + j) * N, N) : x;
            // An err the caller gave in the exact mode gets what the
            // correlator leaves there, as the other boxes' do.
            const std::span<float> record = slots_of(out_.g, k, R), e = slots_of(out_.err, k, R);
            int64_t sum = 0;
            if (w.boxes.inside[j]) {
                std::fill(record.begin(), record.end(), 0.0f);
                std::fill(e.begin(), e.end(), 0.0f);
                sum = multi_tau_correlate_samples(x, y, less, box_scale(q.m, q.levels), work, record);
            } else {
                // The sum alone, for the mean; the bins go nowhere.
                bin_samples(x.data(), N, less, w.twave2.data(), &sum);
                std::fill(record.begin(), record.end(), kNaN);
                std::fill(e.begin(), e.end(), kNaN);
            }
            out_.mean[k] = N == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(N);
        }
    }

    std::span<const uint16_t* const> frames_;
    BoxMapOutputs out_;
    int64_t offset_;
    bool pixels_, shifted_;
    bool samples_;  // single pixels correlated from their samples
};

// The double-precision map of frames of other samples: double traces, the
// background subtracted from every sample as they are built, and the
// double-precision correlator.
class DoubleChunks {
public:
    struct Work {
        std::vector<double> leading, delayed;
        ChunkBoxes boxes;
        std::vector<double> x2, y2;
        BlockingWork blocking;
        std::vector<double> sd;  // the blocking error of a box whose segments alone are asked for

        Work(std::size_t chunk, std::size_t N, bool with_blocking, std::size_t R)
            : leading(chunk * N), delayed(chunk * N), boxes(chunk), x2(N / 2), y2(N / 2),
              blocking(with_blocking ? N : 0), sd(R) {}
    };

    DoubleChunks(const SampleFrames& frames, double background, const DoubleMapOutputs& out)
        : frames_(frames), background_(background), out_(out) {}

    std::size_t frames() const { return frames_.frames.size(); }
    std::size_t chunk() const { return chunk_of(frames()); }
    Work work(std::size_t chunk, std::size_t R) const {
        return Work(chunk, frames(), !out_.sd.empty() || !out_.segments.empty(), R);
    }

    void run(const BoxMapRequest& q, std::size_t cols, std::size_t R, std::size_t k0, std::size_t count,
             Work& w) const {
        const std::size_t N = frames();
        const double s = q.box;
        w.boxes.place(q, cols, k0, count);
        // Without a shift the partner's trace is the box's own: built once.
        const bool shifted = q.dy != 0 || q.dx != 0;
        const std::span<double> leading = std::span<double>(w.leading).first(count * N);
        double_trace_rows(frames_, q.width, std::span<const int32_t>(w.boxes.corners1).first(count),
                          std::span<const int32_t>(shifted ? w.boxes.corners2 : w.boxes.corners1).first(count), q.box,
                          background_, leading, shifted ? std::span<double>(w.delayed).first(count * N) : leading);
        constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
        for (std::size_t j = 0; j < count; ++j) {
            const std::size_t k = k0 + j;
            const std::span<const double> x(w.leading.data() + j * N, N),
                y((shifted ? w.delayed : w.leading).data() + j * N, N);
            double sum = 0.0;
            for (double v : x) sum += v;
            out_.mean[k] = N == 0 ? 0.0 : sum / static_cast<double>(N) / (s * s);
            const std::span<double> record = slots_of(out_.g, k, R), e = slots_of(out_.err, k, R),
                                    sd = slots_of(out_.sd, k, R);
            const std::span<float> cut = segments_of(out_.segments, k, q.segments, R);
            if (!w.boxes.inside[j]) {
                std::fill(record.begin(), record.end(), kNaN);
                std::fill(e.begin(), e.end(), kNaN);
                std::fill(sd.begin(), sd.end(), kNaN);
                std::fill(cut.begin(), cut.end(), std::numeric_limits<float>::quiet_NaN());
                continue;
            }
            if (!sd.empty() || !cut.empty()) {
                const BlockingOutput segments{q.segments, cut};
                blocking_error(x, y, q.m, q.levels, w.blocking, sd.empty() ? std::span<double>(w.sd) : sd,
                               cut.empty() ? nullptr : &segments);
            }
            multi_tau_double(x, y, box_scale(q.m, q.levels), DoubleMultiTauWork{w.x2, w.y2}, record,
                             q.error ? e : std::span<double>());
        }
    }

private:
    SampleFrames frames_;
    double background_;
    DoubleMapOutputs out_;
};

// The state the workers share; `Chunks` builds and correlates the boxes of a
// chunk (ExactChunks, DoubleChunks).
template <class Chunks>
class MapJob {
public:
    MapJob(const Chunks& chunks, const BoxMapRequest& q)
        : chunks_of_(chunks), q_(q),
          rows_(q.row_count > 0 ? static_cast<std::size_t>(q.row_count) : box_map_rows(q)), cols_(box_map_cols(q)),
          boxes_(rows_ * cols_),
          R_(static_cast<std::size_t>(multi_tau_slots(q.m, q.levels))), chunk_(chunks.chunk()),
          chunks_((boxes_ + chunk_ - 1) / chunk_) {}

    std::size_t chunks() const { return chunks_; }
    bool chunks_left() const { return next_.load() < chunks_; }
    std::size_t done() const { return done_.load(std::memory_order_relaxed); }
    bool cancelled() const { return cancel_.load(std::memory_order_relaxed); }
    void cancel() { cancel_ = true; }

    // Takes chunks until none is left or the job is cancelled; keeps the
    // first exception and cancels the job. A `spare` worker without memory
    // for its working arrays leaves the chunks to the others instead.
    void work(bool spare) {
        try {
            std::optional<typename Chunks::Work> w;
            try {
                w.emplace(chunks_of_.work(chunk_, R_));
            } catch (const std::bad_alloc&) {
                if (spare) return;
                throw;
            }
            for (std::size_t c; !cancelled() && (c = next_.fetch_add(1)) < chunks_;) {
                const std::size_t k0 = c * chunk_, count = std::min(chunk_, boxes_ - k0);
                chunks_of_.run(q_, cols_, R_, k0, count, *w);
                done_.fetch_add(count, std::memory_order_relaxed);
            }
        } catch (...) {
            std::lock_guard<std::mutex> hold(lock_);
            if (!failure_) failure_ = std::current_exception();
            cancel_ = true;
        }
    }

    void rethrow_failure() {
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    const Chunks& chunks_of_;
    BoxMapRequest q_;
    std::size_t rows_, cols_, boxes_, R_, chunk_, chunks_;
    std::atomic<std::size_t> next_{0}, done_{0};
    std::atomic<bool> cancel_{false};
    std::mutex lock_;
    std::exception_ptr failure_;
};

// Copies samples [offset, offset + count) of every frame into `buffer`, one
// frame after the other, less the background; on up to `threads` threads,
// each taking a run of frames (the calling thread alone where none starts).
void fill_band(std::span<const uint16_t* const> frames, std::size_t offset, std::size_t count, double background,
               uint16_t* buffer, int threads) {
    const auto fill = [&](std::size_t f0, std::size_t f1) {
        for (std::size_t f = f0; f < f1; ++f) {
            uint16_t* to = buffer + f * count;
            std::copy_n(frames[f] + offset, count, to);
            subtract_background_samples({to, count}, background);
        }
    };
    const std::size_t N = frames.size();
    const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), (N + 63) / 64);
    const std::size_t share = wanted > 0 ? (N + wanted - 1) / wanted : N;
    const auto run = [&](std::size_t t) { fill(std::min(N, t * share), std::min(N, (t + 1) * share)); };
    HelperThreads pool;
    const std::size_t started = wanted > 0 ? pool.start(wanted - 1, run) : 0;
    // The calling thread takes the first run and every run no thread took.
    run(0);
    fill(std::min(N, (started + 1) * share), N);
}

}  // namespace

std::size_t box_map_rows(const BoxMapRequest& q) { return static_cast<std::size_t>(q.height / q.box); }
std::size_t box_map_cols(const BoxMapRequest& q) { return static_cast<std::size_t>(q.width / q.box); }

namespace {

// Runs `job` on up to `threads` workers, the calling thread waiting (box_map).
template <class Job>
BoxMapRun run_job(Job& job, int threads, const std::function<bool(std::size_t done)>& wait) {
    const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), job.chunks());
    std::mutex lock;
    std::condition_variable finished;
    // Counted before the workers start, less those that did not, so that
    // no early finisher sees the count reach 0 while others start.
    std::size_t running = wanted;
    HelperThreads pool;
    const std::size_t started = pool.start(wanted, [&job, &lock, &finished, &running](std::size_t) {
        job.work(true);
        std::lock_guard<std::mutex> hold(lock);
        if (--running == 0) finished.notify_all();
    });
    {
        std::lock_guard<std::mutex> hold(lock);
        running -= wanted - started;
    }
    const auto join_all = [&pool] { pool.join(); };

    BoxMapRun run;
    if (started == 0) {
        // Not one thread could be started: the caller's does the work.
        job.work(false);
        run.workers = 1;
        job.rethrow_failure();
        run.completed = !job.cancelled();
        if (!wait(job.done())) run.completed = false;
        return run;
    }
    run.workers = started;
    try {
        for (;;) {
            bool over = false;
            {
                std::unique_lock<std::mutex> hold(lock);
                over = finished.wait_for(hold, std::chrono::milliseconds(100), [&] { return running == 0; });
            }
            const bool go_on = wait(job.done());
            if (over) break;
            if (!go_on) {
                job.cancel();
                break;
            }
        }
    } catch (...) {
        job.cancel();
        join_all();
        throw;
    }
    join_all();
    job.rethrow_failure();
    if (!job.cancelled() && job.chunks_left()) {
        // Every worker lacked memory for its arrays: the caller's thread
        // takes what is left, or fails with std::bad_alloc.
        job.work(false);
        job.rethrow_failure();
        (void)wait(job.done());
    }
    run.completed = !job.cancelled();
    return run;
}

}  // namespace

BoxMapRun box_map(std::span<const uint16_t* const> frames, const BoxMapRequest& request,
                  const BoxMapOutputs& outputs, int threads, const std::function<bool(std::size_t done)>& wait) {
    const ExactChunks chunks(frames, request, outputs);
    MapJob<ExactChunks> job(chunks, request);
    return run_job(job, threads, wait);
}

BoxMapRun box_map_less(std::span<const uint16_t* const> frames, const BoxMapRequest& request, uint16_t offset,
                       const BoxMapOutputs& outputs, int threads, const std::function<bool(std::size_t done)>& wait) {
    const ExactChunks chunks(frames, request, outputs, offset);
    MapJob<ExactChunks> job(chunks, request);
    return run_job(job, threads, wait);
}

BoxMapRun box_map_double(const SampleFrames& frames, double background, const BoxMapRequest& request,
                         const DoubleMapOutputs& outputs, int threads,
                         const std::function<bool(std::size_t done)>& wait) {
    const DoubleChunks chunks(frames, background, outputs);
    MapJob<DoubleChunks> job(chunks, request);
    return run_job(job, threads, wait);
}

PixelRows band_pixel_rows(const BoxMapRequest& q, int64_t first_row, int64_t row_count) {
    const int64_t s = q.box, H = q.height;
    const int64_t top = first_row * s, bottom = (first_row + row_count) * s;  // the band's own boxes
    // Partners inside the frame lie within [0, H); the others take no samples.
    const int64_t first = std::max<int64_t>(0, std::min(top, top + q.dy));
    const int64_t last = std::min(H, std::max(bottom, bottom + q.dy));
    return {std::min(first, top), std::max(last, bottom)};
}

namespace {

// The most pixel rows a band of n box rows covers, wherever it lies: its
// own rows and the partners' |dy| rows beyond them, within the frame.
int64_t band_height(const BoxMapRequest& q, int64_t n) {
    return std::min<int64_t>(q.height, n * q.box + std::abs(static_cast<int64_t>(q.dy)));
}

}  // namespace

BandPlan plan_bands(const BoxMapRequest& q, std::size_t frames, std::size_t budget) {
    const auto rows = static_cast<int64_t>(box_map_rows(q));
    const auto row_bytes = static_cast<std::size_t>(q.width) * sizeof(uint16_t) * std::max<std::size_t>(frames, 1);
    const auto band_bytes = [&](int64_t n) { return static_cast<std::size_t>(band_height(q, n)) * row_bytes; };
    if (rows == 0) return {0, 0};
    if (band_bytes(1) > budget) return {0, band_bytes(1)};
    int64_t lo = 1, hi = rows;  // the most rows whose band fits: band_bytes grows with n
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo + 1) / 2;
        if (band_bytes(mid) <= budget) lo = mid; else hi = mid - 1;
    }
    return {static_cast<std::size_t>(lo), band_bytes(lo)};
}

BoxMapRun box_map_in_bands(std::span<const uint16_t* const> frames, const BoxMapRequest& request,
                           double background, std::size_t band_rows, const BoxMapOutputs& outputs, int threads,
                           const std::function<bool(std::size_t done)>& wait) {
    const auto rows = static_cast<int64_t>(box_map_rows(request));
    const std::size_t cols = box_map_cols(request);
    const auto R = static_cast<std::size_t>(multi_tau_slots(request.m, request.levels));
    const auto W = static_cast<std::size_t>(request.width);
    const std::size_t N = frames.size();
    const auto per_band = static_cast<int64_t>(std::max<std::size_t>(band_rows, 1));
    // One buffer for the tallest band, reused by every band.
    std::vector<uint16_t> buffer(static_cast<std::size_t>(band_height(request, std::min(per_band, rows))) * W * N);
    std::vector<const uint16_t*> band_frames(N);
    BoxMapRun run{true, 0};
    std::size_t done_before = 0;
    for (int64_t r0 = 0; r0 < rows && run.completed; r0 += per_band) {
        const int64_t n = std::min(per_band, rows - r0);
        const PixelRows p = band_pixel_rows(request, r0, n);
        const std::size_t band_samples = static_cast<std::size_t>(p.last - p.first) * W;
        const std::size_t offset = static_cast<std::size_t>(p.first) * W;
        fill_band(frames, offset, band_samples, background, buffer.data(), threads);
        for (std::size_t f = 0; f < N; ++f) band_frames[f] = buffer.data() + f * band_samples;
        BoxMapRequest band = request;
        band.first_row = static_cast<int32_t>(r0);
        band.row_count = static_cast<int32_t>(n);
        band.origin_row = static_cast<int32_t>(p.first);
        const std::size_t first_box = static_cast<std::size_t>(r0) * cols, boxes = static_cast<std::size_t>(n) * cols;
        const auto part = [&](std::span<float> all) {
            return all.empty() ? all : all.subspan(first_box * R, boxes * R);
        };
        const std::size_t each = static_cast<std::size_t>(std::max(request.segments, 0)) * R;
        const BoxMapOutputs out{part(outputs.g), part(outputs.err), part(outputs.sd),
                                outputs.mean.subspan(first_box, boxes),
                                outputs.segments.empty() ? outputs.segments
                                                         : outputs.segments.subspan(first_box * each, boxes * each)};
        const BoxMapRun piece = box_map(band_frames, band, out, threads,
                                        [&](std::size_t done) { return wait(done_before + done); });
        run.completed = piece.completed;
        run.workers = std::max(run.workers, piece.workers);
        done_before += boxes;
    }
    return run;
}

namespace {

// Runs share(j) for j = 0 .. shares - 1, where up to `threads` threads
// take the shares; a thread that cannot be started leaves its shares to the
// calling thread.
template <class Share>
void in_shares(std::size_t shares, int threads, const Share& share) {
    const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), shares);
    std::atomic<std::size_t> next{0};
    const auto take = [&] {
        for (std::size_t j; (j = next.fetch_add(1)) < shares;) share(j);
    };
    std::exception_ptr failure;
    std::mutex lock;
    const auto guarded = [&] {
        try {
            take();
        } catch (...) {
            std::lock_guard<std::mutex> hold(lock);
            if (!failure) failure = std::current_exception();
            next = shares;
        }
    };
    {
        HelperThreads pool;
        pool.start(wanted - 1, [&](std::size_t) { guarded(); });
        guarded();
    }
    if (failure) std::rethrow_exception(failure);
}

// The boxes of a band, placed: box j's corner, its partner's and whether the
// partner lies inside.
ChunkBoxes band_boxes(const BoxMapRequest& q, int64_t first_row, int64_t row_count) {
    const std::size_t cols = box_map_cols(q), n = static_cast<std::size_t>(row_count) * cols;
    ChunkBoxes boxes(n);
    BoxMapRequest band = q;
    band.first_row = static_cast<int32_t>(first_row);
    band.origin_row = 0;
    boxes.place(band, cols, 0, n);
    return boxes;
}

// Boxes a share of the traces' work: a run of boxes takes every frame once.
constexpr std::size_t kTraceShare = 16;

}  // namespace

void box_map_traces(std::span<const uint16_t* const> frames, const BoxMapRequest& q, double background,
                    int64_t first_row, int64_t row_count, std::span<double> leading, std::span<double> delayed,
                    std::span<char> inside, int threads) {
    const ChunkBoxes boxes = band_boxes(q, first_row, row_count);
    const std::size_t n = boxes.corners1.size(), N = frames.size();
    const auto W = static_cast<std::size_t>(q.width);
    const int32_t s = q.box;
    std::copy(boxes.inside.begin(), boxes.inside.end(), inside.begin());
    // The exact path's subtraction of every sample, by table: one value for
    // each of the 65536 samples.
    std::vector<uint16_t> less(65536);
    for (std::size_t v = 0; v < less.size(); ++v) less[v] = subtract_background(static_cast<uint16_t>(v), background);
    const auto box_sum = [&](const uint16_t* p, int32_t corner) {
        int64_t sum = 0;
        for (int32_t dy = 0; dy < s; ++dy) {
            const uint16_t* row = p + static_cast<std::size_t>(corner) + static_cast<std::size_t>(dy) * W;
            for (int32_t dx = 0; dx < s; ++dx) sum += less[row[dx]];
        }
        return static_cast<double>(sum);
    };
    in_shares((n + kTraceShare - 1) / kTraceShare, threads, [&](std::size_t share) {
        const std::size_t j0 = share * kTraceShare, j1 = std::min(n, j0 + kTraceShare);
        for (std::size_t f = 0; f < N; ++f) {
            for (std::size_t j = j0; j < j1; ++j) {
                leading[j * N + f] = box_sum(frames[f], boxes.corners1[j]);
                if (!delayed.empty()) delayed[j * N + f] = box_sum(frames[f], boxes.corners2[j]);
            }
        }
    });
}

void box_map_traces_double(const SampleFrames& frames, const BoxMapRequest& q, double background,
                           int64_t first_row, int64_t row_count, std::span<double> leading,
                           std::span<double> delayed, std::span<char> inside, int threads) {
    const ChunkBoxes boxes = band_boxes(q, first_row, row_count);
    const std::size_t n = boxes.corners1.size(), N = frames.frames.size();
    std::copy(boxes.inside.begin(), boxes.inside.end(), inside.begin());
    in_shares((n + kTraceShare - 1) / kTraceShare, threads, [&](std::size_t share) {
        const std::size_t j0 = share * kTraceShare, count = std::min(n, j0 + kTraceShare) - j0;
        const std::span<const int32_t> c1 = std::span<const int32_t>(boxes.corners1).subspan(j0, count);
        const std::span<const int32_t> c2 = delayed.empty() ? c1 : std::span<const int32_t>(boxes.corners2).subspan(j0, count);
        const std::span<double> lead = leading.subspan(j0 * N, count * N);
        // Without a partner's trace to keep, the partner is the box itself:
        // its trace is built once into both spans.
        double_trace_rows(frames, q.width, c1, c2, q.box, background, lead,
                          delayed.empty() ? lead : delayed.subspan(j0 * N, count * N));
    });
}

void bleach_correct_rows(std::span<double> traces, std::size_t rows, std::size_t N, DecayKind kind,
                         std::span<const double> params, std::size_t k, std::span<const char> ok, double most_rise,
                         std::span<double> bleached, int threads) {
    constexpr std::size_t kRows = 16;
    in_shares((rows + kRows - 1) / kRows, threads, [&](std::size_t share) {
        for (std::size_t p = share * kRows; p < std::min(rows, (share + 1) * kRows); ++p) {
            bleached[p] = ok[p] != 0 ? bleach_correct(traces.subspan(p * N, N), kind, params.subspan(p * k, k),
                                                      most_rise)
                                     : std::numeric_limits<double>::quiet_NaN();
        }
    });
}

void correlate_double_rows(std::span<const double> x, std::span<const double> y, std::size_t pairs,
                           std::size_t N, const BoxMapRequest& q, std::span<double> g, std::span<double> err,
                           std::span<double> sd, int threads, std::span<float> segments) {
    const auto R = static_cast<std::size_t>(multi_tau_slots(q.m, q.levels));
    constexpr std::size_t kRows = 8;
    in_shares((pairs + kRows - 1) / kRows, threads, [&](std::size_t share) {
        std::vector<double> x2(N / 2), y2(N / 2), own_sd(segments.empty() ? 0 : R);
        BlockingWork blocking(sd.empty() && segments.empty() ? 0 : N);
        for (std::size_t p = share * kRows; p < std::min(pairs, (share + 1) * kRows); ++p) {
            const std::span<const double> a = x.subspan(p * N, N), b = y.subspan(p * N, N);
            const std::span<float> cut = segments_of(segments, p, q.segments, R);
            if (!sd.empty() || !cut.empty()) {
                const BlockingOutput asked{q.segments, cut};
                blocking_error(a, b, q.m, q.levels, blocking, sd.empty() ? std::span<double>(own_sd) : sd.subspan(p * R, R),
                               cut.empty() ? nullptr : &asked);
            }
            multi_tau_double(a, b, box_scale(q.m, q.levels), DoubleMultiTauWork{x2, y2}, g.subspan(p * R, R),
                             err.empty() ? std::span<double>() : err.subspan(p * R, R));
        }
    });
}

SampleBounds window_bounds(std::span<const uint16_t* const> frames, std::size_t samples, int threads) {
    if (frames.empty() || samples == 0) return {};
    // A share is at least 64 frames and 8 MiB of samples: a smaller window
    // is folded by the calling thread alone (threads would cost more than
    // they save).
    const std::size_t share_frames = std::max<std::size_t>(64, (std::size_t{8} << 20) / (2 * samples));
    const std::size_t shares = (frames.size() + share_frames - 1) / share_frames;
    std::vector<SampleBounds> found(shares, SampleBounds{65535, 0});
    in_shares(shares, threads, [&](std::size_t j) {
        uint16_t lo = 65535, hi = 0;
        for (std::size_t f = j * share_frames; f < std::min(frames.size(), (j + 1) * share_frames); ++f) {
            fold_extremes(std::span<const uint16_t>(frames[f], samples), lo, hi);
        }
        found[j] = {lo, hi};
    });
    SampleBounds b{65535, 0};
    for (const SampleBounds& s : found) {
        b.lowest = std::min(b.lowest, s.lowest);
        b.highest = std::max(b.highest, s.highest);
    }
    return b;
}

std::optional<uint16_t> background_offset(double background, SampleBounds bounds) {
    if (bounds.lowest > bounds.highest) return std::nullopt;
    const int32_t c = static_cast<int32_t>(bounds.lowest) - subtract_background(bounds.lowest, background);
    if (c < 0) return std::nullopt;  // a negative background adds to every sample
    for (int32_t v = bounds.lowest; v <= bounds.highest; ++v) {
        if (static_cast<int32_t>(subtract_background(static_cast<uint16_t>(v), background)) != v - c) {
            return std::nullopt;
        }
    }
    return static_cast<uint16_t>(c);
}

uint64_t samples_below(std::span<const uint16_t* const> frames, std::size_t samples, double background) {
    uint64_t below = 0;
    for (const uint16_t* frame : frames) {
        for (std::size_t i = 0; i < samples; ++i) below += static_cast<double>(frame[i]) < background ? 1 : 0;
    }
    return below;
}

}  // namespace xop
