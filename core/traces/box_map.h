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
#include <span>

#include "core/traces/double_traces.h"

namespace xop {

struct BoxMapRequest {
    int32_t width = 0, height = 0;  // the frame, in pixels
    int32_t box = 1;                // box side, at least 1, at most the frame's sides
    int32_t dy = 0, dx = 0;         // the partner box's offset, in pixels
    int32_t m = 16, levels = 1;     // the multi-tau scale (box_scale(m, levels)); both at least 1
    bool error = false;             // tif_program_s's error mode (else tif_program's exact sums)
    bool blocking = false;          // also the blocking standard error of every slot
};

// The arrays the map fills, owned by the caller: g, and err in the error mode
// and sd with `blocking`, each rows x cols x multi_tau_slots(m, levels)
// floats; mean, rows x cols doubles (each box's mean sample a pixel). Spans
// that a request does not use may be empty. A box whose partner leaves the
// frame gets NaN in g, err and sd.
struct BoxMapOutputs {
    std::span<float> g, err, sd;
    std::span<double> mean;
};

// The arrays of the double-precision map (box_map_double), as BoxMapOutputs
// but every value a double.
struct DoubleMapOutputs {
    std::span<double> g, err, sd;
    std::span<double> mean;
};

struct BoxMapRun {
    bool completed = false;   // false: `wait` asked to stop before every box was done
    std::size_t workers = 0;  // the worker threads started, or 1 when the calling thread did the work
};

// The rows and columns of boxes of a request: H / box and W / box.
std::size_t box_map_rows(const BoxMapRequest& request);
std::size_t box_map_cols(const BoxMapRequest& request);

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

// The same map of frames of float or 32-bit samples, in double precision:
// every box trace a double, each sample less `background` (any finite
// number; nothing is truncated or clipped, so a sample below it adds a
// negative term), correlated by multi_tau_double (kernels/multi_tau_double.h)
// and its blocking error by the double blocking_error. The request and the
// threads as for box_map; every sample finite (sample_bounds says).
BoxMapRun box_map_double(const SampleFrames& frames, double background, const BoxMapRequest& request,
                         const DoubleMapOutputs& outputs, int threads,
                         const std::function<bool(std::size_t done)>& wait);

// The smallest and largest sample of `frames` (each `samples` long); 0 and 0
// for no frames.
struct SampleBounds {
    uint16_t lowest = 0, highest = 0;
};
SampleBounds window_bounds(std::span<const uint16_t* const> frames, std::size_t samples);

// How many samples of `frames` lie below `background` (those its subtraction
// clips to 0).
uint64_t samples_below(std::span<const uint16_t* const> frames, std::size_t samples, double background);

}  // namespace xop
