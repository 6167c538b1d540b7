// Failure injection at the seams of a call's resources, for tests.
//
// Every allocation (allocate_bytes), every open, read, positioning, write
// and close of a CallFile and every start of a helper thread (HelperThreads:
// the box map's workers, its band copies and bounds, a stack's pages) asks
// should_fail() first. Nothing is counted and
// nothing fails until a test calls start(): then each point is counted, and
// the one that arm() names fails as the real resource would (no memory, a file
// that does not open, a short read or write, a failed close). stop() makes the
// seams inert again.
//
// The state is process-wide and is not thread-safe; the calls of this system
// run one at a time on one thread. Inert, the seam costs one load and one
// branch per allocation or file operation. A plug-in exports only `main`, so
// its copy of this state can never be armed: in a plug-in loaded by the host
// the seams never fail.
#pragma once

#include <array>
#include <cstddef>

namespace xop::fault {

enum class Point : std::size_t {
    allocation,  // allocate_bytes
    file_open,   // CallFile::open, in any mode (the input stack's "rb" included)
    file_read,   // CallFile::read: fails reading nothing
    file_seek,   // CallFile::seek_to and size_by_seeking_to_end
    file_write,  // CallFile::write and print
    file_close,  // CallFile::close of an open stream: the stream is closed, the close reports failure
    thread_start,  // a helper thread (the box map's workers, its band copies): the thread is not started
};
inline constexpr std::size_t kPointKinds = 7;

using Counts = std::array<long, kPointKinds>;

// Starts counting from zero with nothing armed.
void start();
// Makes the n-th point of `kind` after start() (counted from 1) fail, and
// every later one of that kind too when `sticky` (a disk that stays full).
// n = 0 disarms the kind.
void arm(Point kind, long n, bool sticky = false);
// Stops counting and disarms everything.
void stop();
// Points passed since start(), per kind.
Counts counts();
// Points of `kind` that were made to fail since start().
long failures(Point kind);

// The seams' question: counts this point and answers whether it fails.
bool should_fail(Point kind);

// Makes every allocation of more than `bytes` bytes fail, as on a machine
// with less memory (the fuzz targets, whose parameters may ask for
// terabytes). Independent of start() and stop(); SIZE_MAX lifts the limit.
void limit_allocations(std::size_t bytes);
std::size_t allocation_limit();

// Makes every read return at most `bytes` bytes, as a file that shrinks while
// it is read (a short read). Independent of start() and stop(); SIZE_MAX
// lifts the limit.
void limit_reads(std::size_t bytes);
std::size_t read_limit();

}  // namespace xop::fault
