// The FrameWindow: frames first..last (1-based, inclusive) of the FrameStack,
// with a constant background subtracted where the analysis has one. A window
// either shares the FrameStack's frames (the analysis calls: the stack is not
// read again, so its samples are corrected in place and never held twice) or
// holds copies of them, leaving the FrameStack unchanged.
#pragma once

#include <cstdint>

#include "core/tiff/frame_set.h"
#include "kernels/background.h"

namespace xop {

// Allocates storage for last - first + 1 frames of width x height samples,
// printing the allocation messages. Returns 0, or kNoMemory with the window
// released. The caller has checked 1 <= first <= last.
int32_t frame_window_alloc(int32_t first, int32_t last, int32_t width, int32_t height, FrameSet& window);

// As frame_window_alloc, with the same messages and allocation points, but
// the frames are reserved, to share the FrameStack's samples.
int32_t frame_window_share(int32_t first, int32_t last, int32_t width, int32_t height, FrameSet& window);

// window[k] = stack[first + k - 1] for every window frame k: the stack's
// frame itself for a shared window, a copy of it otherwise.
void frame_window_fill(FrameSet& window, FrameSet& stack, int32_t first);

// Replaces every window sample s by subtract_background(s, background)
// (kernels/background.h).
void frame_window_subtract(FrameSet& window, double background);

}  // namespace xop
