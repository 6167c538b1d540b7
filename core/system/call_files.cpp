/*
 * Reads, writes and positionings first check that a stream is open, then ask the fault seam, and
 * only then reach stdio, so calls on a closed file are refused without counting as a point. The
 * stream is held from open() until close(), which the destructor also runs. Mapping skips the
 * seam, and read_in_place() only works out a count, touching neither the stream nor its position.
 */
#include "core/system/call_files.h"

#include <cstdarg>

#include "core/system/fault_injection.h"
#include "core/system/platform_files.h"

namespace xop {

CallFile::~CallFile() { close(); }

bool CallFile::open(const char* path, const char* mode) {
    // The result of closing an earlier stream is dropped here; call close() first where it
    // matters.
    close();
    if (fault::should_fail(fault::Point::file_open)) return false;
    stream_ = std::fopen(path, mode);
    return stream_ != nullptr;
}

bool CallFile::write(const void* data, std::size_t bytes) {
    if (stream_ == nullptr) return false;
    if (bytes == 0) return true;
    // Asked once per call, before the pieces: a 2.5 GiB write is one point but goes out as 1, 1
    // and 0.5 GiB.
    if (fault::should_fail(fault::Point::file_write)) return false;
    // In pieces of at most 1 GiB: some C runtimes write no more than 4 GiB
    // in one call and report the rest as not written.
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t done = 0; done < bytes;) {
        const std::size_t n = bytes - done < kPiece ? bytes - done : kPiece;
        if (std::fwrite(p + done, 1, n, stream_) != n) return false;
        done += n;
    }
    return true;
}

bool CallFile::print(const char* fmt, ...) {
    if (stream_ == nullptr) return false;
    if (fault::should_fail(fault::Point::file_write)) return false;
    va_list args;
    va_start(args, fmt);
    int n = std::vfprintf(stream_, fmt, args);
    va_end(args);
    return n >= 0;
}

bool CallFile::seek_to(int64_t offset) {
    if (stream_ == nullptr || offset < 0) return false;
    if (fault::should_fail(fault::Point::file_seek)) return false;
    return platform::seek_to(stream_, offset);
}

int64_t CallFile::size_by_seeking_to_end() {
    if (stream_ == nullptr) return -1;
    if (fault::should_fail(fault::Point::file_seek)) return -1;
    return platform::seek_to_end(stream_);
}

std::size_t CallFile::read(void* data, std::size_t bytes) {
    if (stream_ == nullptr || bytes == 0) return 0;
    if (fault::should_fail(fault::Point::file_read)) return 0;
    if (bytes > fault::read_limit()) bytes = fault::read_limit();
    return std::fread(data, 1, bytes, stream_);
}

bool CallFile::map(std::size_t bytes, bool populate, platform::FileView& view) {
    if (stream_ == nullptr) return false;
    return platform::map_file(stream_, bytes, populate, view);
}

std::size_t CallFile::read_in_place(std::size_t bytes) {
    if (stream_ == nullptr || bytes == 0) return 0;
    if (fault::should_fail(fault::Point::file_read)) return 0;
    return bytes > fault::read_limit() ? fault::read_limit() : bytes;
}

bool CallFile::close() {
    if (stream_ == nullptr) return true;
    const bool injected = fault::should_fail(fault::Point::file_close);
    // Runs even when a failure is injected, so the stream does not leak; the pointer is cleared
    // whatever fclose returns, since the stream may not be used again.
    int r = std::fclose(stream_);
    stream_ = nullptr;
    return r == 0 && !injected;
}

}  // namespace xop
