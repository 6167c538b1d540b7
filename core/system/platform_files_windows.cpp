#include "core/system/platform_files.h"

#include <io.h>
#include <windows.h>

namespace xop::platform {

bool seek_to(std::FILE* stream, int64_t offset) { return _fseeki64(stream, offset, SEEK_SET) == 0; }

int64_t seek_to_end(std::FILE* stream) {
    if (_fseeki64(stream, 0, SEEK_END) != 0) return -1;
    return _ftelli64(stream);
}

bool map_file(std::FILE* stream, std::size_t bytes, bool populate, FileView& view) {
    (void)populate;  // the pages come in as they are touched
    view = {};
    const int fd = _fileno(stream);
    if (fd < 0 || bytes == 0) return false;
    const auto file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (file == INVALID_HANDLE_VALUE) return false;
    const auto size = static_cast<unsigned long long>(bytes);
    // The mapping object may go as soon as the view holds it.
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_WRITECOPY, static_cast<DWORD>(size >> 32),
                                        static_cast<DWORD>(size & 0xFFFFFFFFu), nullptr);
    if (mapping == nullptr) return false;
    void* p = MapViewOfFile(mapping, FILE_MAP_COPY, 0, 0, bytes);
    CloseHandle(mapping);
    if (p == nullptr) return false;
    view.data = static_cast<unsigned char*>(p);
    view.bytes = bytes;
    return true;
}

void populate_view(unsigned char* data, std::size_t bytes) {
    (void)data;  // the pages come in as they are touched
    (void)bytes;
}

void advise_huge_pages(unsigned char* data, std::size_t bytes) {
    (void)data;  // a file view comes in the platform's own pages
    (void)bytes;
}

void discard_view(unsigned char* data, std::size_t bytes) {
    (void)data;  // the view goes with its pages
    (void)bytes;
}

void unmap_file(FileView& view) {
    if (view.data != nullptr) (void)UnmapViewOfFile(view.data);
    view = {};
}

}  // namespace xop::platform
