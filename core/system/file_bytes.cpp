#include "core/system/file_bytes.h"

#include <utility>

namespace xop {

FileBytes::FileBytes(FileBytes&& o) noexcept
    : array_(std::move(o.array_)), view_(std::exchange(o.view_, {})), share_(std::exchange(o.share_, nullptr)),
      threads_(o.threads_), data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

FileBytes& FileBytes::operator=(FileBytes&& o) noexcept {
    if (this != &o) {
        reset();
        array_ = std::move(o.array_);
        view_ = std::exchange(o.view_, {});
        share_ = std::exchange(o.share_, nullptr);
        threads_ = o.threads_;
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
    }
    return *this;
}

bool FileBytes::take(CallFile& file, std::size_t bytes, bool may_map, SharePages share, int threads) {
    reset();
    // Up to the plug-ins' largest stack the pages are brought in at once;
    // a bigger file's come as the frames are read, which may be a few.
    constexpr std::size_t kPopulateLimit = 1000000000;
    const bool at_once = bytes <= kPopulateLimit;
    if (may_map && bytes > 0 && file.map(bytes, at_once && share == nullptr, view_)) {
        // The seam is asked once for the room, whatever form it takes.
        if (!reserve_bytes(bytes)) {
            platform::unmap_file(view_);
            return false;
        }
        if (share != nullptr) {
            platform::advise_huge_pages(view_.data, bytes);
            if (at_once) share(platform::populate_view, view_.data, bytes, threads);
        }
        share_ = share;
        threads_ = threads;
        data_ = view_.data;
        size_ = bytes;
        return true;
    }
    if (!array_.allocate(bytes, false)) return false;
    data_ = array_.data();
    size_ = bytes;
    return true;
}

std::size_t FileBytes::fill(CallFile& file) {
    if (mapped()) return file.read_in_place(size_);
    return file.read(data_, size_);
}

void FileBytes::shrink(std::size_t n) {
    if (mapped() || n >= size_) return;
    array_.shrink(n);
    data_ = array_.data();
    size_ = n;
}

void FileBytes::reset() {
    // Pages given back on threads first leave the unmapping little to do.
    if (view_.data != nullptr && share_ != nullptr) share_(platform::discard_view, view_.data, view_.bytes, threads_);
    share_ = nullptr;
    platform::unmap_file(view_);
    array_.reset();
    data_ = nullptr;
    size_ = 0;
}

}  // namespace xop
