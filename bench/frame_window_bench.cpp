// Background subtraction over a camera frame.
#include <benchmark/benchmark.h>



#include "core/tiff/frame_window.h"

// Fills four square frames with 1000 once, then times the subtraction alone. The window is not
// refilled between iterations. Items are samples over all four frames, 262,144 an iteration for
// side 256.
static void BM_FrameWindowSubtract(benchmark::State& state) {
    const auto side = static_cast<int32_t>(state.range(0));
    xop::FrameSet window;
    if (!window.allocate(4, side, side)) {
        state.SkipWithError("no memory");
        return;
    }
    for (int32_t k = 0; k < 4; ++k) {
        for (auto& s : window.frame_span(static_cast<std::size_t>(k))) s = 1000;
    }
    for (auto _ : state) {
        xop::frame_window_subtract(window, 0.5);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 4 * side * side);
}
BENCHMARK(BM_FrameWindowSubtract)->Arg(8)->Arg(256);
