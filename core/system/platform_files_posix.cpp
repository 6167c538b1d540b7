#include "core/system/platform_files.h"

#include <sys/mman.h>
#include <sys/types.h>

namespace xop::platform {

bool seek_to(std::FILE* stream, int64_t offset) { return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0; }

int64_t seek_to_end(std::FILE* stream) {
    if (fseeko(stream, 0, SEEK_END) != 0) return -1;
    return static_cast<int64_t>(ftello(stream));
}

bool map_file(std::FILE* stream, std::size_t bytes, bool populate, FileView& view) {
    view = {};
    const int fd = fileno(stream);
    if (fd < 0 || bytes == 0) return false;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return false;
    // The frames are read front to back: the kernel may read ahead. Pages
    // populated for reading stay shared with the page cache (a write still
    // copies only its own page); a kernel without the advice faults them in
    // as they are touched.
    (void)madvise(p, bytes, MADV_SEQUENTIAL);
#ifdef MADV_POPULATE_READ
    if (populate) (void)madvise(p, bytes, MADV_POPULATE_READ);
#else
    (void)populate;
#endif
    view.data = static_cast<unsigned char*>(p);
    view.bytes = bytes;
    return true;
}

void populate_view(unsigned char* data, std::size_t bytes) {
#ifdef MADV_POPULATE_READ
    if (bytes > 0) (void)madvise(data, bytes, MADV_POPULATE_READ);
#else
    (void)data;
    (void)bytes;
#endif
}

void advise_huge_pages(unsigned char* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    (void)madvise(data, bytes, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

void discard_view(unsigned char* data, std::size_t bytes) {
    if (bytes > 0) (void)madvise(data, bytes, MADV_DONTNEED);
}

void unmap_file(FileView& view) {
    if (view.data != nullptr) (void)munmap(view.data, view.bytes);
    view = {};
}

}  // namespace xop::platform
