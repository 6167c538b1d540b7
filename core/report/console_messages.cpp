/*
 * Chooses the console lines of a frame-set allocation from its outcome.
 */
#include "core/report/console_messages.h"

namespace xop::console {

void frame_set_allocation(bool rows_allocated, int32_t frames_asked, int32_t frames_allocated) {
    if (!rows_allocated) {
        say(kRowsNotAllocated);
        say(kEntireArrayNotAllocated);
        return;
    }
    say(kRowsAllocated);
    if (frames_allocated < frames_asked) {
        say(kColumnsNotAllocated);
        // Frames are allocated in order from 0, so the count is also the index of the failed one.
        failed_frame(frames_allocated);
    }
    say(frames_allocated == frames_asked ? kEntireArrayAllocated : kEntireArrayNotAllocated);
}

}  // namespace xop::console
