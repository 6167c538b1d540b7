// A set of equally sized frames of unsigned 16-bit samples, held as an array
// of frame pointers and one array per frame: the storage of the FrameStack
// and of the FrameWindow. Sample (row r, column j) of a frame is at index
// r x width + j.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/call_memory.h"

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
    void release();

    bool complete() const { return complete_; }
    bool rows_allocated() const { return static_cast<bool>(rows_); }
    int32_t allocated() const { return allocated_; }
    int32_t count() const { return count_; }
    std::size_t samples_per_frame() const { return samples_; }
    uint16_t* frame(std::size_t k) { return rows_[k]; }
    const uint16_t* frame(std::size_t k) const { return rows_[k]; }
    std::span<uint16_t> frame_span(std::size_t k) { return {rows_[k], samples_}; }
    std::span<const uint16_t> frame_span(std::size_t k) const { return {rows_[k], samples_}; }
    // The frames as plain arrays, for the kernels: frames()[k][i].
    std::span<const uint16_t* const> frames() const {
        return {const_cast<const uint16_t**>(rows_.data()), static_cast<std::size_t>(allocated_)};
    }

private:
    Array<uint16_t*> rows_;
    int32_t count_ = 0;
    int32_t allocated_ = 0;
    std::size_t samples_ = 0;
    bool complete_ = false;
};

}  // namespace xop
