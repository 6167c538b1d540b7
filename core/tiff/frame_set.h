// A set of equally sized frames of unsigned 16-bit samples, held as an array
// of frame pointers: the storage of the FrameStack and of the FrameWindow.
// Sample (row r, column j) of a frame is at index r x width + j.
//
// A frame's samples live in one of three places:
//  - an array of its own (allocate: every frame allocated one by one);
//  - a slice of one block the set holds (reserve, then adopt and bind): the
//    reader's mapping of the file, or its buffer compacted in place, so that
//    the frames need no memory beside it;
//  - another set's frame (reserve, then bind): a window over the FrameStack
//    that shares its samples instead of copying them.
// Reserving passes the allocation seam once a frame, as allocating does, so
// that a failure can be injected at every frame either way, and the set's
// messages (printed by its caller) are the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/system/call_memory.h"
#include "core/system/file_bytes.h"

namespace xop {

class FrameSet {
public:
    FrameSet() = default;
    FrameSet(const FrameSet&) = delete;
    FrameSet& operator=(const FrameSet&) = delete;
    ~FrameSet() { release(); }

    // Allocates `count` frames of width x height samples (contents
    // unspecified): first the array of frame pointers, then one frame after
    // the other until one fails. Returns true when every frame was
    // allocated; rows_allocated() and allocated() then tell how far it got,
    // for the caller's messages. A size that does not fit in memory counts
    // as a failed allocation. Negative counts or sizes are the caller's fault
    // and allocate nothing.
    bool allocate(int32_t count, int32_t width, int32_t height);

    // As allocate, but the frames get no memory of their own: each is
    // reserved (at the allocation seam) and has no samples until bind() or
    // own() gives it some.
    bool reserve(int32_t count, int32_t width, int32_t height);

    // Frame k of a reserved set: its samples are at `samples`, which the set
    // does not own (a slice of the adopted block, or another set's frame).
    void bind(std::size_t k, uint16_t* samples) { rows_[k] = samples; }
    // Frame k of a reserved set gets an array of its own; false when there is
    // no memory for it. The frames of one set are either all bound or all
    // owned.
    bool own(std::size_t k);
    // The block the bound frames are slices of; released with the set.
    void adopt(FileBytes&& block) { block_ = std::move(block); }

    void release();

    bool complete() const { return complete_; }
    bool rows_allocated() const { return static_cast<bool>(rows_); }
    // False for a reserved set whose frames are bound to storage it does not own.
    bool owns_frames() const { return owns_frames_; }
    int32_t allocated() const { return allocated_; }
    int32_t count() const { return count_; }
    std::size_t samples_per_frame() const { return samples_; }
    // A reserved frame that has not been bound or owned has no samples
    // (nullptr).
    uint16_t* frame(std::size_t k) { return rows_[k]; }
    const uint16_t* frame(std::size_t k) const { return rows_[k]; }
    std::span<uint16_t> frame_span(std::size_t k) { return {rows_[k], samples_}; }
    std::span<const uint16_t> frame_span(std::size_t k) const { return {rows_[k], samples_}; }
    // The frames as plain arrays, for the kernels: frames()[k][i].
    std::span<const uint16_t* const> frames() const {
        return {const_cast<const uint16_t**>(rows_.data()), static_cast<std::size_t>(allocated_)};
    }

private:
    bool take(int32_t count, int32_t width, int32_t height, bool with_memory);

    Array<uint16_t*> rows_;
    FileBytes block_;
    bool owns_frames_ = false;  // the non-null frames are arrays of their own
    int32_t count_ = 0;
    int32_t allocated_ = 0;
    std::size_t samples_ = 0;
    bool complete_ = false;
};

}  // namespace xop
