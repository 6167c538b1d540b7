// Fixtures of the box-correlation tests: a small 16-bit stack, the traces
// the analyses must write for it, and ParamBlocks for tif_program_s and
// tif_program made through a BoundHost from their tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "boxcorr/tif_program.h"
#include "boxcorr/tif_program_s.h"
#include "core/tiff/frame_window.h"
#include "core/xop/xop_record.h"
#include "tests/support/analysis_calls.h"
#include "tests/support/test_support.h"
#include "tests/support/tiff_builder.h"

namespace testing_support::box_calls {

// The test stack: 8 x 6 pixels, 40 frames, sample (frame f, pixel i) =
// 100 + (7 i + 13 f) mod 50.
inline constexpr int32_t kW = 8, kH = 6, kFrames = 40;
inline uint16_t sample(int32_t f, int32_t i) { return static_cast<uint16_t>(100 + (7 * i + 13 * f) % 50); }
inline std::string test_stack() {
    std::vector<std::vector<uint16_t>> frames(kFrames, std::vector<uint16_t>(kW * kH));
    for (int32_t f = 0; f < kFrames; ++f) {
        for (int32_t i = 0; i < kW * kH; ++i) frames[f][static_cast<std::size_t>(i)] = sample(f, i);
    }
    return testing_support::tiff_stack(kW, kH, 16, frames);
}

// The trace of the s x s box at corner i over file frames first..last with the
// background subtracted, summed row by row from the sample formula.
inline std::vector<int64_t> box_trace(int32_t i, int32_t s, int32_t first, int32_t last, double background) {
    std::vector<int64_t> t;
    for (int32_t f = first; f <= last; ++f) {
        int64_t sum = 0;
        for (int32_t r = 0; r < s; ++r) {
            for (int32_t c = 0; c < s; ++c) sum += xop::subtract_background(sample(f - 1, i + r * kW + c), background);
        }
        t.push_back(sum);
    }
    return t;
}

// The numbers of a call; the index waves are 64-bit float waves.
struct Numbers {
    double first = 3, last = 38, background = 50.5, s = 2, m = 8, L = 3;
    std::vector<double> corners1 = {0, 9, 0}, corners2 = {18, 27, 18};
    int32_t wave_type = XOP_WAVE_FLOAT64;
};

// The inputs of a box call with these numbers and paths.
inline CallInputs box_inputs(const std::string& error, const std::string& stack, const std::string& correlation,
                             const std::string& trace, const Numbers& n) {
    CallInputs in;
    in.error = error;
    in.stack = stack;
    in.correlation = correlation;
    in.trace = trace;
    in.first = n.first;
    in.last = n.last;
    in.background = n.background;
    in.side = n.s;
    in.m = n.m;
    in.levels = n.L;
    in.a = {n.wave_type, n.corners1};
    in.b = {n.wave_type, n.corners2};
    return in;
}

inline CallBlock error_block(BoundHost& host, const std::string& error, const std::string& stack,
                             const std::string& correlation, const std::string& trace, const Numbers& n) {
    return make_block(host, kTifProgramS.params, box_inputs(error, stack, correlation, trace, n));
}

inline CallBlock exact_block(BoundHost& host, const std::string& stack, const std::string& correlation,
                             const std::string& trace, const Numbers& n) {
    return make_block(host, kTifProgram.params, box_inputs("", stack, correlation, trace, n));
}

// What the scan of a boxcorr reader prints for a little-endian stack of
// `frames` frames, the allocation of the FrameStack included.
inline const char* kAllocated = "\nSucessfully allocated the rows of the array\n the entire array is allocated";
inline std::string scan_transcript(int frames) {
    return "byteorder = 0x4949\nbyteorder: 18761\nLITTLE endian\nmagic_number: 42\nmagic_number: 42\n"
           "\nThe value of counter = " + std::to_string(frames) + kAllocated;
}
// ... and then the allocation of the FrameWindow.
inline std::string reader_transcript(int frames) { return scan_transcript(frames) + kAllocated; }

// The whole transcript of a successful call with `pairs` pairs.
inline std::string call_transcript(int frames, int pairs) {
    std::string out = reader_transcript(frames) + "\nCompleted the declaration";
    for (int k = 0; k < pairs; ++k) out += "a\nb\nkkk\n";
    return out;
}

// The raw little-endian bytes of a vector, as the analyses write records.
template <class T>
std::string bytes_of(const std::vector<T>& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

}  // namespace testing_support::box_calls
