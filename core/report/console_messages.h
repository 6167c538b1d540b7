// Every line the plug-ins print to standard output, besides the one-line
// reason of a refusal (core/report/refusal.h).
//
// These texts are part of the output: Igor procedures and stored histories
// compare them, so each stays byte for byte as it is, misspellings
// ("Sucessfully") and odd spacing ("\n Failed to allocate twave") included.
// Nothing else in the plug-ins prints; containers report a status and their
// caller prints from here.
#pragma once

#include <cstdint>
#include <cstdio>

namespace xop::console {

// Set once by the Python module (python/) when it is imported: a Python
// program reads stacks through the same code as the plug-ins, but their
// console lines must not reach its standard output. The plug-ins never set
// it, so what they print stays as it is. (Process-wide, not thread-local: a
// process either is a plug-in's or the module's.)
inline bool quiet = false;

// Prints one fixed message.
inline void say(const char* message) {
    if (!quiet) std::fputs(message, stdout);
}

// --- The TIFF reader --------------------------------------------------------

inline void byteorder_hex(uint16_t byteorder) {
    if (!quiet) std::printf("byteorder = 0x%04x\n", static_cast<unsigned>(byteorder));
}
// The header lines (not printed by the linear-lag plug-ins' reader).
inline void byteorder_decimal(uint16_t byteorder) {
    if (!quiet) std::printf("byteorder: %u\n", static_cast<unsigned>(byteorder));
}
inline constexpr char kLittleEndian[] = "LITTLE endian\n";
inline constexpr char kBigEndian[] = "BIG endian\n";
inline void magic_number(uint16_t magic) {
    if (!quiet) std::printf("magic_number: %u\n", static_cast<unsigned>(magic));
}
// After the counting pass (not printed by meanframe's reader).
inline void counter(int32_t counter) {
    if (!quiet) std::printf("\nThe value of counter = %d", static_cast<int>(counter));
}

// --- Frame sets: the FrameStack and the FrameWindow ------------------------

inline constexpr char kRowsAllocated[] = "\nSucessfully allocated the rows of the array";
inline constexpr char kRowsNotAllocated[] = "\nFailed to allocate the rows of the array";
inline constexpr char kColumnsNotAllocated[] = "\nFailed to allocate the columns of the array";
inline void failed_frame(int32_t n) {
    if (!quiet) std::printf("\nThe value of n is %d", static_cast<int>(n));
}
inline constexpr char kEntireArrayAllocated[] = "\n the entire array is allocated";
inline constexpr char kEntireArrayNotAllocated[] = "\nThe entire array is not allocated";

// The lines of one frame-set allocation: the pointer array, the first frame
// that failed (frames 0 .. frames_allocated - 1 were allocated) and the
// verdict.
void frame_set_allocation(bool rows_allocated, int32_t frames_asked, int32_t frames_allocated);

// --- The working arrays of a correlating call -------------------------------

// The message of a failed allocation, by array. tpwave32 shares twave's.
inline constexpr char kTwaveLost[] = "\n Failed to allocate twave";
inline constexpr char kTpwave32Lost[] = "\n Failed to allocate twave";
inline constexpr char kTpwaveLost[] = "\n Failed to allocate tpwave";
inline constexpr char kTwave3Lost[] = "\n Failed to allocate twave3";
inline constexpr char kTpwave3Lost[] = "\n Failed to allocate tpwave3";
inline constexpr char kTwave2Lost[] = "\n Failed to allocate twave2";
inline constexpr char kTpwave2Lost[] = "\n Failed to allocate tpwave2";
// After the working arrays of the multi-tau functions.
inline constexpr char kDeclarationCompleted[] = "\nCompleted the declaration";
// Progress marks: "a", "b" before each pair of the multi-tau functions,
// "kkk" between clearing the traces and clearing the records, every pair of
// every correlating function.
inline constexpr char kMarkA[] = "a\n";
inline constexpr char kMarkB[] = "b\n";
inline constexpr char kMarkKkk[] = "kkk\n";

// --- linear_acf's index dumps ------------------------------------------------

inline constexpr char kDumpCreated[] = "\nSuccessfully created file";
inline constexpr char kDumpNotOpened[] = "\nFailed to open the file";

}  // namespace xop::console
