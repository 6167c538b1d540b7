// Turning what the host passes in a ParamBlock into plain working data:
// index waves into PixelIndexLists, numbers into integers, path strings into
// NUL-terminated buffers, and the input strings into the result string.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "core/system/call_memory.h"
#include "core/xop/xop_record.h"

namespace xop {

// Signed 32-bit linear pixel indices (row x width + column).
using PixelIndexList = Array<int32_t>;

// A path buffer: at most 1023 bytes and a NUL.
inline constexpr int32_t kPathBufferSize = 1024;
using PathBuffer = char[kPathBufferSize];

// Truncates a double toward zero to a signed 32-bit integer. False (and
// `out` untouched) when the value is NaN, infinite or outside the int32 range
// after truncation.
bool truncate_to_int32(double value, int32_t& out);

// Truncates parameter `number`'s value into `out`; when it does not fit,
// prints the reason naming the parameter and returns kNumberNotInteger.
int32_t truncate_param(double value, int32_t& out, int number);

// Converts the first n points of wave `w` into `list`. Refuses (with a
// printed reason) a wave of a type other than 32- or 64-bit float
// (kIndexWaveType), one with fewer than n points (kIndexWaveTooShort), a value
// that is not a 32-bit integer after truncation (kIndexValueInvalid), and
// reports kNoMemory when the list cannot be allocated. `param` names the
// wave's parameter number in the reasons.
int32_t convert_index_wave(waveHndl w, int32_t n, PixelIndexList& list, int param);

// Refuses a NULL string handle among `handles` with kErrNoInputString,
// naming it by its place in the list (1 = first).
int32_t check_string_params(std::span<const Handle> handles);
inline int32_t check_string_params(std::initializer_list<Handle> handles) {
    return check_string_params(std::span<const Handle>(handles.begin(), handles.size()));
}

// A new handle holding the bytes of `handles`, one after the other, without
// separators or NUL. Returns 0, or kNoMemory when the host has no memory (no
// handle is left behind then).
int32_t build_result_string(std::span<const Handle> handles, Handle& result);
inline int32_t build_result_string(std::initializer_list<Handle> handles, Handle& result) {
    return build_result_string(std::span<const Handle>(handles.begin(), handles.size()), result);
}

// Copies a path handle into `buffer` with a NUL: 0, or kPathTooLong (buffer
// untouched) when the handle holds 1024 bytes or more. The copy stops at the
// first NUL byte the path holds.
int32_t copy_path_string(Handle h, PathBuffer& buffer);

// Copies each path handle into its buffer, in order; the first one of 1024
// bytes or more ends the copying with kPathTooLong, printing nothing (the
// callers' procedures know that end by its code). Buffers after it are not
// touched.
struct PathParam {
    Handle handle;
    PathBuffer* buffer;
};
int32_t copy_path_strings(std::initializer_list<PathParam> paths);

// Disposes of every handle of `handles` that is not NULL.
void release_string_params(std::span<const Handle> handles);
inline void release_string_params(std::initializer_list<Handle> handles) {
    release_string_params(std::span<const Handle>(handles.begin(), handles.size()));
}

// Releases a result string that will not be handed to the host.
void discard_handle(Handle& h);

// The ownership rule of a call with a string result: runs `body(result)`,
// which may build the result string into `result`. When it returns 0 the
// input string handles are disposed of and the result is stored in
// `result_slot`; on any other code the result string is released and the
// inputs and the slot are left alone.
template <class Body>
int32_t run_string_call(std::span<const Handle> inputs, Handle& result_slot, Body&& body) {
    Handle result = nullptr;
    if (int32_t code = body(result)) {
        discard_handle(result);
        return code;
    }
    release_string_params(inputs);
    result_slot = result;
    return 0;
}
template <class Body>
int32_t run_string_call(std::initializer_list<Handle> inputs, Handle& result_slot, Body&& body) {
    return run_string_call(std::span<const Handle>(inputs.begin(), inputs.size()), result_slot, body);
}

}  // namespace xop
