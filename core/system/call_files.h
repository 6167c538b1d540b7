// Files that one analysis call opens: the input stack and the output files.
//
// A CallFile closes its stream on every way out of the call. All opens,
// reads, writes, positionings and closes go through this one seam, which lets
// a test build make any of them fail.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/report/printf_format.h"
#include "core/system/platform_files.h"

namespace xop {

class CallFile {
public:
    CallFile() = default;
    CallFile(const CallFile&) = delete;
    CallFile& operator=(const CallFile&) = delete;
    ~CallFile();

    // Opens `path` with a C stdio mode ("rb", "wb", "w"); false on failure.
    bool open(const char* path, const char* mode);
    bool is_open() const { return stream_ != nullptr; }

    // Writes all `bytes`; false when fewer were written.
    bool write(const void* data, std::size_t bytes);
    // Formatted text output; false on failure.
    bool print(const char* fmt, ...)
        STACKCORR_PRINTF_FORMAT(2, 3);
    // Positions the stream at byte `offset` from the start.
    bool seek_to(int64_t offset);
    // The file's length, found by moving to its end; -1 on failure.
    int64_t size_by_seeking_to_end();
    // Reads up to `bytes` bytes from the current position; the count read.
    std::size_t read(void* data, std::size_t bytes);
    // Maps the open file's first `bytes` bytes (copy-on-write, see
    // platform_files.h); false where it cannot be mapped. Passes no seam:
    // the caller asks for the room as for memory.
    bool map(std::size_t bytes, bool populate, platform::FileView& view);
    // What a read of `bytes` bytes of a mapped file delivers, passing the
    // read seam as read() does: all of them, none when a failure is injected,
    // or as many as an injected read limit lets through.
    std::size_t read_in_place(std::size_t bytes);
    // Closes the stream; true when the close succeeded. Closing a file that is
    // not open succeeds.
    bool close();

private:
    std::FILE* stream_ = nullptr;
};

}  // namespace xop
