#include "meanframe/all_tif_corr.h"

#include "core/call/analysis_call.h"
#include "core/report/console_messages.h"
#include "core/report/refusal.h"
#include "core/report/result_codes.h"
#include "core/system/call_files.h"
#include "core/system/call_memory.h"
#include "core/tiff/frame_window.h"
#include "core/tiff/tiff_stack_reader.h"
#include "core/xop/marshalling.h"
#include "kernels/mean_image.h"

using namespace xop;

namespace {

constexpr ReaderVariant kReader = reader_variant(Deliverable::meanframe);

// The documented byte offsets of the block, at both pointer widths.
static_assert(kAllTifCorrParams.offset_of(Role::stack) == sizeof(void*));
static_assert(kAllTifCorrParams.result_offset() == 2 * sizeof(void*));
static_assert(kAllTifCorrParams.size() == 2 * sizeof(void*) + sizeof(double));

}  // namespace

int32_t all_tif_corr(void* block) {
    const ParamView p(kAllTifCorrParams, block);
    const Handle stack = p.string(Role::stack), mean = p.string(Role::mean);
    if (int32_t code = check_string_params({stack, mean})) return code;

    // trialstring the stack, trialstring1 the mean-image file.
    PathBuffer trialstring;
    PathBuffer trialstring1;
    if (int32_t code = copy_path_strings({{stack, &trialstring}, {mean, &trialstring1}})) return code;
    // The mean image is written after the stack is read: a mean-image path
    // naming the stack would replace the recording by its mean.
    if (int32_t code = check_output_paths(trialstring, {trialstring1})) return code;

    TiffStackReader reader;
    if (int32_t code = tiff_stack_scan(trialstring, kReader, reader)) return code;
    if (int32_t code = tiff_stack_load(reader, kReader)) return code;
    const int32_t width = reader.tiffh.width;
    const int32_t height = reader.tiffh.height;
    const int32_t frames = reader.counter;

    Array<float> acc;
    if (!acc.allocate(reader.frames.samples_per_frame(), false)) {
        console::say(console::kRowsNotAllocated);
        return refuse(kNoMemory, "no memory for the mean image of %d x %d pixels", static_cast<int>(width),
                      static_cast<int>(height));
    }
    console::say(console::kRowsAllocated);

    FrameSet window;
    if (frame_window_share(1, frames, width, height, window) != kOk) {
        return refuse(kNoMemory, "no memory for a window of %d frames", static_cast<int>(frames));
    }
    frame_window_fill(window, reader.frames, 1);

    acc.fill_zero();
    // One pass over the frames, in order: each frame is added to the sums and
    // searched for the extremes while it is in the cache.
    uint16_t smallest = window.frame(0)[0];
    uint16_t largest = smallest;
    for (int32_t f = 0; f < frames; ++f) {
        const auto frame = window.frame_span(static_cast<std::size_t>(f));
        accumulate_frame(acc.span(), frame);
        fold_extremes(frame, smallest, largest);
    }

    CallFile out;
    if (int32_t code = create_output(out, trialstring1, "mean-image file", "w")) return code;
    bool written = out.print("%d\n", static_cast<int>(height)) && out.print("%d\n", static_cast<int>(width)) &&
                   out.print("%d\n", static_cast<int>(frames)) && out.print("%d\n", static_cast<int>(largest));
    divide_by_frames(acc.span(), frames);
    for (std::size_t i = 0; written && i < acc.size(); ++i) written = out.print("%f\n", static_cast<double>(acc[i]));
    const bool closed = out.close();
    if (!written || !closed) {
        return refuse(kOutputWriteFailed, "cannot write the mean-image file \"%s\"", trialstring1);
    }

    release_string_params({stack, mean});
    p.set_result(static_cast<double>(smallest));
    return kOk;
}
