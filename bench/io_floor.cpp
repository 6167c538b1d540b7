// io_floor: the least input and output a whole call on a stack needs, as one
// process, for `make bench` to set beside the call.
//
//   io_floor STACK [OUTPUT BYTES]...
//
// Maps the whole of STACK read-only and has the kernel populate the map
// (MAP_POPULATE; where it is missing, one byte of every page is read), then
// writes BYTES bytes to each OUTPUT (created or truncated, written in 1 MiB
// pieces, closed; not synced), then unmaps the stack. With STACK in the page
// cache this is the floor under a call that reads STACK and writes those
// files: no copy of the input, no arithmetic.
//
// Prints one JSON line on standard error: the bytes mapped and written, and
// the seconds of the map, of the writes and of all of it, measured inside
// the process. Exit status 0, 1 for a wrong command line, 2 when a file
// fails.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kPiece = std::size_t{1} << 20;

int usage() {
    std::fprintf(stderr, "usage: io_floor STACK [OUTPUT BYTES]...\n");
    return 1;
}

int failed(const char* what, const char* path) {
    std::fprintf(stderr, "io_floor: %s %s: %s\n", what, path, std::strerror(errno));
    return 2;
}

double seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

bool parse_bytes(const char* text, std::uint64_t& bytes) {
    if (*text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    bytes = value;
    return true;
}

// Writes `bytes` bytes of `piece` over and over to a new `path`; false with
// errno set when a step fails.
bool write_file(const char* path, std::uint64_t bytes, const std::vector<unsigned char>& piece) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    while (bytes > 0) {
        const std::size_t want = bytes < piece.size() ? static_cast<std::size_t>(bytes) : piece.size();
        const ssize_t wrote = ::write(fd, piece.data(), want);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            const int error = wrote < 0 ? errno : EIO;
            ::close(fd);
            errno = error;
            return false;
        }
        bytes -= static_cast<std::uint64_t>(wrote);
    }
    return ::close(fd) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Clock::time_point start = Clock::now();
    if (argc < 2 || argc % 2 != 0) return usage();
    std::vector<std::uint64_t> sizes;
    for (int i = 2; i < argc; i += 2) {
        std::uint64_t bytes = 0;
        if (!parse_bytes(argv[i + 1], bytes)) return usage();
        sizes.push_back(bytes);
    }

    const char* stack = argv[1];
    const int fd = ::open(stack, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed("cannot open", stack);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return failed("cannot stat", stack);
    const std::size_t mapped = static_cast<std::size_t>(info.st_size);
    void* map = nullptr;
    if (mapped > 0) {
#ifdef MAP_POPULATE
        map = ::mmap(nullptr, mapped, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
        if (map == MAP_FAILED) return failed("cannot map", stack);
#else
        map = ::mmap(nullptr, mapped, PROT_READ, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) return failed("cannot map", stack);
        const long page = ::sysconf(_SC_PAGESIZE);
        const volatile unsigned char* bytes = static_cast<const unsigned char*>(map);
        unsigned char seen = 0;
        for (std::size_t at = 0; at < mapped; at += static_cast<std::size_t>(page)) seen ^= bytes[at];
        static_cast<void>(seen);
#endif
    }
    ::close(fd);
    const Clock::time_point populated = Clock::now();

    std::uint64_t written = 0;
    const std::vector<unsigned char> piece(kPiece, 0x5a);
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        const char* path = argv[2 + 2 * k];
        if (!write_file(path, sizes[k], piece)) return failed("cannot write", path);
        written += sizes[k];
    }
    const Clock::time_point closed = Clock::now();

    if (map != nullptr) ::munmap(map, mapped);
    const Clock::time_point end = Clock::now();
    std::fprintf(stderr,
                 "{\"mapped\": %llu, \"written\": %llu, \"map_s\": %.6f, \"write_s\": %.6f, \"seconds\": %.6f}\n",
                 static_cast<unsigned long long>(mapped), static_cast<unsigned long long>(written),
                 seconds(start, populated), seconds(populated, closed), seconds(start, end));
    return 0;
}
