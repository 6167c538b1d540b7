// The platform's part of the call files (core/system/call_files.h):
// positioning a stream beyond 2 GiB, which C stdio leaves to each platform,
// and mapping a file into memory. One source file per platform, chosen by
// the build (platform_files_posix.cpp, platform_files_windows.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace xop::platform {

// Positions `stream` at byte `offset` (>= 0) from the start; false on failure.
bool seek_to(std::FILE* stream, int64_t offset);

// Moves `stream` to its end and returns that position, or -1 on failure.
int64_t seek_to_end(std::FILE* stream);

// A copy-on-write view of a file's first bytes: readable and writable, the
// writes private to the process, the file never changed.
struct FileView {
    unsigned char* data = nullptr;
    std::size_t bytes = 0;
};

// Maps the first `bytes` (> 0) bytes of the file open as `stream`; false
// (and an empty view) where the file cannot be mapped. With `populate` the
// pages are brought in at once where the platform can (one pass instead of a
// fault at every few pages). The view stays valid after the stream is
// closed, until unmap_file.
bool map_file(std::FILE* stream, std::size_t bytes, bool populate, FileView& view);

// Brings in the pages of bytes [data, data + bytes) of a view mapped without
// `populate`, where the platform can (nothing elsewhere): `data` lies a
// multiple of 2 MiB past the view's start. Several threads may each bring in
// a part of one view at the same time.
void populate_view(unsigned char* data, std::size_t bytes);

// Asks for the pages of a view to come in huge pages where the file system
// holds or reads the file in them (nothing elsewhere): a file read into the
// page cache through such a view is mapped, and given back, 2 MiB at a time
// by this and every later view of it.
void advise_huge_pages(unsigned char* data, std::size_t bytes);

// Drops the pages of bytes [data, data + bytes) of a view that is about to
// be given back (what the call wrote into them is lost), where the platform
// can; the same rules as populate_view.
void discard_view(unsigned char* data, std::size_t bytes);

// Gives a view back; an empty view is left as it is.
void unmap_file(FileView& view);

}  // namespace xop::platform
