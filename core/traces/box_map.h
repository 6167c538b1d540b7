// The box map of a frame window, for the Python module: the W x H frame cut
// into box x box boxes (H / box rows, W / box columns, raster order), the
// trace of every box correlated with that of the box (dy, dx) pixels away by
// the box functions' multi-tau correlator, on several threads; frames of
// float or 32-bit samples in double precision (box_map_double).
//
// Every box's values depend on its own traces only, whatever thread takes
// it, so any number of threads gives the same bytes. The plug-ins never call
// this: each of their calls runs on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "core/traces/double_traces.h"
#include "kernels/bleach_correction.h"

namespace xop {

struct BoxMapRequest {
    int32_t width = 0, height = 0;  // the frame, in pixels
    int32_t box = 1;                // box side, at least 1, at most the frame's sides
    int32_t dy = 0, dx = 0;         // the partner box's offset, in pixels
    int32_t m = 16, levels = 1;     // the multi-tau scale (box_scale(m, levels)); both at least 1
    bool error = false;             // tif_program_s's error mode (else tif_program's exact sums)
    bool blocking = false;          // also the blocking standard error of every slot
    int32_t segments = 0;           // also every slot's deviations over this many segments (0: none)
    // A band of the map: box rows first_row .. first_row + row_count - 1
    // (row_count 0: every row), from frames that hold only the pixel rows
    // origin_row on (as many as the band's boxes and partners cover). The
    // outputs then hold the band's boxes, from its first.
    int32_t first_row = 0, row_count = 0, origin_row = 0;
};

// The arrays the map fills, owned by the caller: g, and err in the error mode
// and sd with `blocking`, each rows x cols x multi_tau_slots(m, levels)
// floats; mean, rows x cols doubles (each box's mean sample a pixel); with
// `segments` in the request, segments: rows x cols x segments x slots floats
// (kernels/blocking_error.h: each box's d, segment by segment). Spans that a
// request does not use may be empty. A box whose partner leaves the frame
// gets NaN in g, err, sd and segments.
template <class Value>
struct MapOutputs {
    std::span<Value> g, err, sd;
    std::span<double> mean;
    std::span<float> segments = {};
};
using BoxMapOutputs = MapOutputs<float>;

// The arrays of the double-precision map (box_map_double), as BoxMapOutputs
// but every value a double.
using DoubleMapOutputs = MapOutputs<double>;

struct BoxMapRun {
    bool completed = false;   // false: `wait` asked to stop before every box was done
    std::size_t workers = 0;  // the worker threads started, or 1 when the calling thread did the work
};

// The rows and columns of boxes of a request: H / box and W / box.
std::size_t box_map_rows(const BoxMapRequest& request);
std::size_t box_map_cols(const BoxMapRequest& request);

// The pixel rows [first, last) that box rows first_row .. first_row +
// row_count - 1 and their partners inside the frame cover.
struct PixelRows {
    int64_t first = 0, last = 0;
};
PixelRows band_pixel_rows(const BoxMapRequest& request, int64_t first_row, int64_t row_count);

// How the map of `frames` frames is cut into bands whose samples, copied
// with the background subtracted, take at most `budget` bytes: `rows` box
// rows a band (0 when not even one row's band fits), and the bytes of the
// largest band.
struct BandPlan {
    std::size_t rows = 0;
    std::size_t bytes = 0;
};
BandPlan plan_bands(const BoxMapRequest& request, std::size_t frames, std::size_t budget);

// Computes the map of `frames` (the window, background already subtracted;
// every frame width x height samples) with up to `threads` worker threads.
// The calling thread waits and calls wait(boxes done) about every 100 ms and
// once at the end; `wait` returning false stops the map after the chunks in
// hand (the outputs then hold some boxes only). A worker thread that cannot be
// started is not an error: the map runs with the threads it got, and with
// none the calling thread does the work itself (calling `wait` when it is
// done). A worker without memory for its working arrays leaves its share to
// the others; when none had, the calling thread does the work or throws
// std::bad_alloc. Any other exception of a worker stops the others and is
// rethrown here; so is one that `wait` throws, after every worker has
// stopped.
BoxMapRun box_map(std::span<const uint16_t* const> frames, const BoxMapRequest& request,
                  const BoxMapOutputs& outputs, int threads, const std::function<bool(std::size_t done)>& wait);

// The map of frames every sample of which is at least `offset`, less it:
// the traces of box_map less box^2 x offset a frame, the bytes box_map gives
// on frames the offset was subtracted from (no sample clamps at 0), with
// the frames untouched and no copy of them.
BoxMapRun box_map_less(std::span<const uint16_t* const> frames, const BoxMapRequest& request, uint16_t offset,
                       const BoxMapOutputs& outputs, int threads, const std::function<bool(std::size_t done)>& wait);

// The map of `frames` less `background` (each sample as
// subtract_background gives it), a band of `band_rows` box rows at a time:
// each band's pixel rows of every frame are copied, the background
// subtracted, into one buffer, so that the frames themselves (a mapped file,
// a caller's array) are never written and memory does not grow with the
// stack. Any band size gives the bytes of box_map on frames the background
// was subtracted from. `wait` gets the boxes done over all bands. Throws
// std::bad_alloc when there is no memory for a band.
BoxMapRun box_map_in_bands(std::span<const uint16_t* const> frames, const BoxMapRequest& request,
                           double background, std::size_t band_rows, const BoxMapOutputs& outputs, int threads,
                           const std::function<bool(std::size_t done)>& wait);

// The same map of frames of float or 32-bit samples, in double precision:
// every box trace a double, each sample less `background` (any finite
// number; nothing is truncated or clipped, so a sample below it adds a
// negative term), correlated by multi_tau_double (kernels/multi_tau_double.h)
// and its blocking error by the double blocking_error. The request and the
// threads as for box_map; every sample finite (sample_bounds says).
BoxMapRun box_map_double(const SampleFrames& frames, double background, const BoxMapRequest& request,
                         const DoubleMapOutputs& outputs, int threads,
                         const std::function<bool(std::size_t done)>& wait);

// The traces of the boxes of box rows first_row .. first_row + row_count - 1
// (raster order, n of them) and of their partners, as doubles, for a map
// whose traces are corrected before they are correlated (bleaching): box j
// gets, for every frame f, N = frames.size(), leading[j N + f] the sum over
// its pixels of subtract_background(sample, background) (the exact path's
// samples, summed exactly in 64 bits), and delayed[j N + f] its partner's;
// inside[j] says whether the partner lies inside the frame (when not,
// delayed holds the box's own trace). An empty `delayed` is not filled (the
// autocorrelation's partner is the box itself). Up to `threads` threads
// share the boxes; any number gives the same values.
void box_map_traces(std::span<const uint16_t* const> frames, const BoxMapRequest& request, double background,
                    int64_t first_row, int64_t row_count, std::span<double> leading, std::span<double> delayed,
                    std::span<char> inside, int threads);

// The same traces of frames of float or 32-bit samples, each sample less
// `background` as a double (double_trace_rows).
void box_map_traces_double(const SampleFrames& frames, const BoxMapRequest& request, double background,
                           int64_t first_row, int64_t row_count, std::span<double> leading,
                           std::span<double> delayed, std::span<char> inside, int threads);

// Corrects each row p of `traces` (rows x N doubles) in place by its decay
// (kernels/bleach_correction.h: bleach_correct with params row p, rows x k
// doubles) where ok[p] is not 0, and stores its fraction bleached in
// bleached[p] (NaN for a row left as it is); on up to `threads` threads, any
// number giving the same values.
void bleach_correct_rows(std::span<double> traces, std::size_t rows, std::size_t N, DecayKind kind,
                         std::span<const double> params, std::size_t k, std::span<const char> ok, double most_rise,
                         std::span<double> bleached, int threads);

// Correlates row p of x (pairs x N doubles) with row p of y by
// multi_tau_double, as box_map_double correlates its traces: g, err (when
// not empty: the error mode's) and sd (when not empty: the blocking
// error), pairs x multi_tau_slots(m, levels) doubles each, and segments
// (when not empty: request.segments of them a pair, pairs x segments x
// slots floats), on up to `threads` threads; any number gives the same
// values.
void correlate_double_rows(std::span<const double> x, std::span<const double> y, std::size_t pairs,
                           std::size_t N, const BoxMapRequest& request, std::span<double> g, std::span<double> err,
                           std::span<double> sd, int threads, std::span<float> segments = {});

// The smallest and largest sample of `frames` (each `samples` long); 0 and 0
// for no frames. Up to `threads` threads share the frames, shares of at
// least 64 frames and 8 MiB; any number gives the same bounds.
struct SampleBounds {
    uint16_t lowest = 0, highest = 0;
};
SampleBounds window_bounds(std::span<const uint16_t* const> frames, std::size_t samples, int threads = 1);

// The whole number c with subtract_background(v, background) == v - c for
// every v in bounds.lowest .. bounds.highest, where there is one: then the
// map of the frames less the background is box_map_less(c), no band
// copied. None where the background clips a sample, or rounds apart from
// one whole offset.
std::optional<uint16_t> background_offset(double background, SampleBounds bounds);

// How many samples of `frames` lie below `background` (those its subtraction
// clips to 0).
uint64_t samples_below(std::span<const uint16_t* const> frames, std::size_t samples, double background);

}  // namespace xop
