#include "tests/fuzz/fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/system/fault_injection.h"

namespace fuzzing {

namespace {

std::string g_dir;

void remove_work_dir() {
    std::error_code ec;
    std::filesystem::current_path(std::filesystem::temp_directory_path(), ec);
    std::filesystem::remove_all(g_dir, ec);
}

}  // namespace

const std::string& work_dir() {
    static const std::string dir = [] {
        auto path = std::filesystem::temp_directory_path() / ("stackcorr-fuzz-" + std::to_string(getpid()));
        std::filesystem::create_directories(path);
        std::filesystem::current_path(path);
        // Parameters may ask for terabytes; a call must then end with its
        // no-memory code, as it would where malloc fails. 64 MB a block keeps
        // the runs fast and inside the fuzzer's memory limit.
        xop::fault::limit_allocations(std::size_t{64} << 20);
        g_dir = path.string();
        std::atexit(remove_work_dir);
        return g_dir;
    }();
    return dir;
}

std::string write_input(const char* name, const uint8_t* data, std::size_t size) {
    const std::string path = work_dir() + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    require(f != nullptr, "cannot create the input file");
    if (size > 0) require(std::fwrite(data, 1, size, f) == size, "cannot write the input file");
    require(std::fclose(f) == 0, "cannot close the input file");
    return path;
}

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "\nfuzz check failed: %s\n", what);
    std::abort();
}

}  // namespace fuzzing
