// The platform's part of the call files (core/system/call_files.h): positioning a
// stream beyond 2 GiB, which C stdio leaves to each platform. One source
// file per platform, chosen by the build (platform_files_posix.cpp,
// platform_files_windows.cpp).
#pragma once

#include <cstdint>
#include <cstdio>

namespace xop::platform {

// Positions `stream` at byte `offset` (>= 0) from the start; false on failure.
bool seek_to(std::FILE* stream, int64_t offset);

// Moves `stream` to its end and returns that position, or -1 on failure.
int64_t seek_to_end(std::FILE* stream);

}  // namespace xop::platform
