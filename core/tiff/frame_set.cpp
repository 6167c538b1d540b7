/*
 * Both ways of building a set run through take(), which allocates the pointer array and then walks
 * the frames, stopping at the first refusal. What was obtained before that stays held, and counted
 * in allocated_, until release() or the next take().
 */
#include "core/tiff/frame_set.h"

#include <limits>

namespace xop {

bool FrameSet::take(int32_t count, int32_t width, int32_t height, bool with_memory) {
    release();
    if (count < 0 || width < 0 || height < 0) return false;

    if (!rows_.allocate(static_cast<std::size_t>(count), true)) return false;
    count_ = count;

    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(height);
    // Guards the byte count, two per sample, against overflow: with a 32-bit size_t and w = 65536,
    // h may be at most 32767.
    const bool fits = w == 0 || h <= std::numeric_limits<std::size_t>::max() / 2 / w;
    samples_ = fits ? w * h : 0;
    owns_frames_ = with_memory;
    for (int32_t n = 0; n < count; ++n) {
        const auto k = static_cast<std::size_t>(n);
        if (with_memory) {
            void* p = fits ? allocate_bytes(samples_ * 2, false) : nullptr;
            if (p == nullptr) break;
            rows_[k] = static_cast<uint16_t*>(p);
        } else if (!fits || !reserve_bytes(samples_ * 2)) {
            break;
        }
        allocated_ = n + 1;
    }
    complete_ = allocated_ == count;
    return complete_;
}

bool FrameSet::allocate(int32_t count, int32_t width, int32_t height) { return take(count, width, height, true); }

bool FrameSet::reserve(int32_t count, int32_t width, int32_t height) { return take(count, width, height, false); }

bool FrameSet::own(std::size_t k) {
    void* p = allocate_bytes(samples_ * 2, false);
    if (p == nullptr) return false;
    // From here release() frees the set's row pointers, so a bound frame in the same set would be
    // freed too; rows still null are skipped.
    owns_frames_ = true;
    rows_[k] = static_cast<uint16_t*>(p);
    return true;
}

void FrameSet::release() {
    if (owns_frames_) {
        for (int32_t n = 0; n < allocated_; ++n) release_bytes(rows_[static_cast<std::size_t>(n)]);
    }
    rows_.reset();
    block_.reset();
    count_ = 0;
    allocated_ = 0;
    samples_ = 0;
    complete_ = false;
    owns_frames_ = false;
}

}  // namespace xop
