// Memory that belongs to one analysis call.
//
// Every array a call allocates (file buffer, FrameStack, FrameWindow,
// PixelIndexLists, traces, records) comes from allocate_bytes and is held by
// an Array, so that it is released on every way out of the call. All
// allocations pass through this one seam, which lets a test build make any
// of them fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

namespace xop {

// Returns `bytes` bytes (zero-filled when `zeroed`), or nullptr when there is
// no memory. A request of 0 bytes returns a valid, unique pointer.
void* allocate_bytes(std::size_t bytes, bool zeroed);
void release_bytes(void* p);

// Whether an allocation of `bytes` would be granted, asked at the same seam
// as allocate_bytes but taking no memory: for storage carved out of a block
// the call already holds, so that a failure can still be injected there.
bool reserve_bytes(std::size_t bytes);

// Gives the end of block `p` back, keeping its first `bytes` bytes (at most
// its size); returns the block, which may have moved. Never fails: where
// the memory cannot be given back the block stays as it is.
void* shrink_bytes(void* p, std::size_t bytes);

// Number of blocks allocated and not yet released, for leak checks in tests.
long live_allocations();

// An owning array of trivially copyable T from allocate_bytes.
template <class T>
class Array {
public:
    Array() = default;
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;
    Array(Array&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    Array& operator=(Array&& o) noexcept {
        if (this != &o) {
            reset();
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
        }
        return *this;
    }
    ~Array() { reset(); }

    // Allocates n elements; false (and an empty array) when n elements do not
    // fit in memory or in size_t.
    bool allocate(std::size_t n, bool zeroed) {
        reset();
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) return false;
        void* p = allocate_bytes(n * sizeof(T), zeroed);
        if (p == nullptr) return false;
        data_ = static_cast<T*>(p);
        size_ = n;
        return true;
    }
    void reset() {
        if (data_ != nullptr) release_bytes(data_);
        data_ = nullptr;
        size_ = 0;
    }
    // Keeps the first n elements (n <= size()) and gives the rest back.
    void shrink(std::size_t n) {
        if (data_ == nullptr || n >= size_) return;
        data_ = static_cast<T*>(shrink_bytes(data_, n * sizeof(T)));
        size_ = n;
    }
    void fill_zero() {
        if (size_ > 0) std::memset(static_cast<void*>(data_), 0, size_ * sizeof(T));
    }

    explicit operator bool() const { return data_ != nullptr; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    std::size_t size() const { return size_; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    std::span<T> span() { return {data_, size_}; }
    std::span<const T> span() const { return {data_, size_}; }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace xop
