// The bytes of an input file in memory: a copy-on-write mapping of the file
// where the platform can map it, else an array the file is read into.
//
// A mapping costs no memory of its own and no copy: its pages come from the
// file as they are first touched (from the page cache, for a file read
// before). What the call writes into them (a header reversed in place,
// frames compacted or with a background subtracted) stays in the call's
// memory; the file is never changed. Either way the bytes pass the same
// seams in the same order (an allocation for the room, a read for the
// bytes), so that the call's messages, and the failures a test injects, are
// the same whichever form the bytes take.
#pragma once

#include <cstddef>

#include "core/system/call_files.h"
#include "core/system/call_memory.h"
#include "core/system/platform_files.h"

namespace xop {

// Work on the pages of a mapping shared among threads (the Python module's
// stacks): `part` (platform::populate_view or discard_view) run over the
// parts of bytes [data, data + bytes) on up to `threads` threads, each part
// starting a multiple of 2 MiB after `data`.
using PagePart = void (*)(unsigned char* data, std::size_t bytes);
using SharePages = void (*)(PagePart part, unsigned char* data, std::size_t bytes, int threads);

class FileBytes {
public:
    FileBytes() = default;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    FileBytes(FileBytes&& o) noexcept;
    FileBytes& operator=(FileBytes&& o) noexcept;
    ~FileBytes() { reset(); }

    // Room for the first `bytes` bytes of the open `file`: a mapping of them
    // when `may_map` and the platform maps the file, else an array. False
    // (and nothing held) when the allocation seam refuses, as for an array
    // with no memory for it. A mapping's pages are brought in, and given
    // back when it goes, by the platform on the calling thread, or by
    // `share` on `threads` threads (and then in huge pages where they can).
    bool take(CallFile& file, std::size_t bytes, bool may_map = true, SharePages share = nullptr, int threads = 1);

    // Delivers the bytes from the file's current position (its start): an
    // array is read into, a mapping holds them already and passes the read
    // seam as a read would. Returns the count of bytes delivered (fewer than
    // size() on a short read); later bytes must not be used.
    std::size_t fill(CallFile& file);

    unsigned char* data() { return data_; }
    const unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }
    explicit operator bool() const { return data_ != nullptr; }
    bool mapped() const { return view_.data != nullptr; }

    // Keeps the first n bytes (n <= size()): an array gives the rest back, a
    // mapping keeps its pages, which belong to the file.
    void shrink(std::size_t n);
    void reset();

private:
    Array<unsigned char> array_;
    platform::FileView view_;
    SharePages share_ = nullptr;
    int threads_ = 1;
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace xop
