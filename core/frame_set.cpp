/*
 * Builds the frames one by one and keeps allocated_ in step, so release() can undo a partial
 * allocation.
 */
#include "core/frame_set.h"

#include <limits>

namespace xop {

bool FrameSet::allocate(int32_t count, int32_t width, int32_t height) {
    release();
    if (count < 0 || width < 0 || height < 0) return false;

    if (!rows_.allocate(static_cast<std::size_t>(count), true)) return false;
    count_ = count;

    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(height);
    // The division by 2 leaves room for two bytes a sample; w == 0 would divide by zero.
    const bool fits = w == 0 || h <= std::numeric_limits<std::size_t>::max() / 2 / w;
    samples_ = fits ? w * h : 0;
    for (int32_t n = 0; n < count; ++n) {
        void* p = fits ? allocate_bytes(samples_ * 2, false) : nullptr;
        if (p == nullptr) break;
        rows_[static_cast<std::size_t>(n)] = static_cast<uint16_t*>(p);
        allocated_ = n + 1;
    }
    complete_ = allocated_ == count;
    return complete_;
}

void FrameSet::release() {
    // The frames go first, as their pointers live in rows_.
    for (int32_t n = 0; n < allocated_; ++n) release_bytes(rows_[static_cast<std::size_t>(n)]);
    rows_.reset();
    count_ = 0;
    allocated_ = 0;
    samples_ = 0;
    complete_ = false;
}

}  // namespace xop
