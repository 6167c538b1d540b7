// Helpers shared by the tests: a host bound to the toolkit in this process,
// temporary folders, and file reading.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "host/host_session.h"

namespace testing_support {

// A Host whose record the toolkit of this process is bound to, so that code
// of the shared library can be called directly, as a plug-in would run it.
class BoundHost : public xophost::Host {
public:
    explicit BoundHost(int32_t igor_version = 900);
};

// A fresh, empty folder under the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
std::string data_file(const std::string& name);  // path of a fixture in tests/data

// Whether a call that ended with `code` printed what such an end prints: for
// 1 (the file is too large, or no memory for it) and 2006 (a path too long)
// no reason line at all, for every other code its one-line reason
// "\nstackcorr error CODE: ...". Adds a test failure, naming `out`, if not.
bool printed_its_reason(const std::string& out, int32_t code);

// Little-endian encoders for hand-built files.
void put_u16(std::string& s, uint16_t v);
void put_u32(std::string& s, uint32_t v);

}  // namespace testing_support
