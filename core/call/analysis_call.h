// Steps shared by the analysis functions: the output files (paths checked
// against the stack and each other, created, written and closed with every
// failure refused), parameter checks, and the reading of a frame range of the
// stack into a FrameWindow with the caller's preparations in between. The
// correlating functions take them through one road (core/call/pair_call.h);
// all_tif_corr uses the output steps for its mean image.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "core/system/call_files.h"
#include "core/system/call_memory.h"
#include "core/tiff/frame_set.h"
#include "core/tiff/tiff_stack_reader.h"
#include "core/xop/marshalling.h"

namespace xop {

// Refuses (kOutputPathClash) output paths that name the input stack or each
// other: the same file by any spelling of its path, hard links included; and
// (kOutputIsTiff) an output path that names an existing TIFF file. Called
// before any output file is created.
int32_t check_output_paths(const char* stack_path, std::span<const char* const> outputs);
inline int32_t check_output_paths(const char* stack_path, std::initializer_list<const char*> outputs) {
    return check_output_paths(stack_path, std::span<const char* const>(outputs.begin(), outputs.size()));
}

// Creates (truncates) an output file with `mode` ("wb", or "w" for text);
// kOutputOpenFailed with a reason naming `what` when it cannot.
int32_t create_output(CallFile& file, const char* path, const char* what, const char* mode = "wb");

// Writes a record and positions the stream at `end_offset`, the byte right
// behind it; kOutputWriteFailed with a reason when either fails.
int32_t write_record(CallFile& file, const void* data, std::size_t bytes, int64_t end_offset, const char* what);

// Closes an output file; kOutputWriteFailed when the close fails (a full disk
// shows here at the latest).
int32_t close_output(CallFile& file, const char* what);

// 1 <= first <= last <= frames, else kFrameRangeInvalid.
int32_t check_frame_range(int32_t first, int32_t last, int32_t frames);

// Every index of `pixels` in 0 .. width x height - 1, else kPixelOutsideImage.
int32_t check_region(std::span<const int32_t> pixels, int32_t width, int32_t height, int param);

// Every box of side s at the corners of `corners` inside the frame, else
// kBoxOutsideFrame: corner >= 0, corner + (s - 1) x width + s - 1 below
// width x height, and the corner's column + s at most width. A side of 0 or
// less selects no pixel and always fits.
int32_t check_boxes(std::span<const int32_t> corners, int32_t side, int32_t width, int32_t height, int param);

// Refuses a count below 1 with `code`: "WHAT is V; it must be 1 or more".
int32_t check_at_least_one(int32_t value, int32_t code, const char* what);

// The window storage for frames first..last of the scanned stack, or
// kNoMemory with its reason.
int32_t share_frame_window(int32_t first, int32_t last, const TiffStackReader& reader, FrameSet& window);

// The frames first..last loaded (tiff_stack_load), copied into the window
// and background subtracted.
int32_t load_frame_window(const ReaderVariant& variant, int32_t first, int32_t last, double background,
                          TiffStackReader& reader, FrameSet& window);

// tiff_stack_scan, the frame range check, `check(reader)` (the parameters
// against the stack's geometry and frame count), frame_window_alloc,
// `after_alloc()` (the output files created at that point),
// tiff_stack_load, frame_window_fill and frame_window_subtract, in that
// order; the first failure ends it with its code. On success `window` holds
// frames first..last, background subtracted.
template <class Check, class AfterAlloc>
int32_t read_frame_window(const char* stack_path, const ReaderVariant& variant, int32_t first, int32_t last,
                          double background, TiffStackReader& reader, FrameSet& window, Check&& check,
                          AfterAlloc&& after_alloc) {
    if (int32_t code = tiff_stack_scan(stack_path, variant, reader)) return code;
    if (int32_t code = check_frame_range(first, last, reader.counter)) return code;
    if (int32_t code = check(static_cast<const TiffStackReader&>(reader))) return code;
    if (int32_t code = share_frame_window(first, last, reader, window)) return code;
    if (int32_t code = after_alloc()) return code;
    return load_frame_window(variant, first, last, background, reader, window);
}

}  // namespace xop
