/*
 * Builds a window of consecutive stack frames in three steps: take storage or only reserve the
 * frames, fill them from the stack, then subtract a background. Filling and subtracting loop over
 * the count set by the first step, and whether the window owns its frames decides between copying
 * and binding.
 */
#include "core/tiff/frame_window.h"

#include <cstring>

#include "core/report/console_messages.h"
#include "core/report/result_codes.h"
#include "kernels/background.h"

namespace xop {

namespace {

int32_t take_window(int32_t first, int32_t last, int32_t width, int32_t height, FrameSet& window, bool share) {
    // Widened to 64 bits first, so extreme bounds cannot overflow; frames 3 to 7 give 5, and last
    // = first - 1 gives 0, which passes.
    const int64_t n = static_cast<int64_t>(last) - first + 1;
    if (n < 0 || n > INT32_MAX) return kNoMemory;
    const auto count = static_cast<int32_t>(n);
    const bool complete = share ? window.reserve(count, width, height) : window.allocate(count, width, height);
    // Printed before the failure check, so the counts are read ahead of the release.
    console::frame_set_allocation(window.rows_allocated(), static_cast<int32_t>(n), window.allocated());
    if (!complete) {
        window.release();
        return kNoMemory;
    }
    return kOk;
}

}  // namespace

int32_t frame_window_alloc(int32_t first, int32_t last, int32_t width, int32_t height, FrameSet& window) {
    return take_window(first, last, width, height, window, false);
}

int32_t frame_window_share(int32_t first, int32_t last, int32_t width, int32_t height, FrameSet& window) {
    return take_window(first, last, width, height, window, true);
}

void frame_window_fill(FrameSet& window, FrameSet& stack, int32_t first) {
    const std::size_t bytes = window.samples_per_frame() * sizeof(uint16_t);
    for (int32_t k = 0; k < window.count(); ++k) {
        // first is 1-based, the index 0-based: first = 3, k = 0 takes stack frame 2.
        const auto src = static_cast<std::size_t>(first) + static_cast<std::size_t>(k) - 1;
        const auto dst = static_cast<std::size_t>(k);
        if (!window.owns_frames()) {
            window.bind(dst, stack.frame(src));
        } else if (bytes > 0) {
            std::memcpy(window.frame(dst), stack.frame(src), bytes);
        }
    }
}

void frame_window_subtract(FrameSet& window, double background) {
    // A background of zero (either sign) leaves every sample as it is.
    if (background == 0.0) return;
    for (int32_t k = 0; k < window.count(); ++k) {
        subtract_background_samples(window.frame_span(static_cast<std::size_t>(k)), background);
    }
}

}  // namespace xop
