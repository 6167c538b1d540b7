/*
 * Checks and copies the host's numbers and handles into working data, answering kOk or a code that
 * says why not. Single parameters and wave points both pass through truncate_to_int32, so one
 * range rule holds for them. Strings need check_string_params first, because joining and path
 * copying ask for a handle's size without testing for NULL. Joining leaves its inputs alone;
 * run_string_call releases them only once its body has succeeded.
 */
#include "core/xop/marshalling.h"

#include <cmath>
#include <cstring>

#include "core/report/refusal.h"
#include "core/report/result_codes.h"
#include "core/xop/xop_toolkit.h"

namespace xop {

bool truncate_to_int32(double value, int32_t& out) {
    if (!std::isfinite(value)) return false;
    const double t = std::trunc(value);
    // The range is tested after truncation, so 2147483647.9 passes as 2147483647 while
    // 2147483648.0 fails. It must come before the cast, which is undefined for a value that does
    // not fit.
    if (t < -2147483648.0 || t > 2147483647.0) return false;
    out = static_cast<int32_t>(t);
    return true;
}

int32_t truncate_param(double value, int32_t& out, int number) {
    if (!truncate_to_int32(value, out)) {
        return refuse(kNumberNotInteger, "parameter %d (%g) is not a number that truncates to a 32-bit integer", number,
                      value);
    }
    return kOk;
}

namespace {

template <class T>
int32_t convert_values(const T* values, std::size_t n, PixelIndexList& list, int param) {
    for (std::size_t i = 0; i < n; ++i) {
        int32_t v = 0;
        if (!truncate_to_int32(static_cast<double>(values[i]), v)) {
            // Points before i are already converted; dropping them keeps a refused wave from
            // leaving a half-filled list.
            list.reset();
            return refuse(kIndexValueInvalid, "point %zu of index wave %d (%g) is not a 32-bit pixel index", i,
                          param, static_cast<double>(values[i]));
        }
        list[i] = v;
    }
    return kOk;
}

}  // namespace

int32_t convert_index_wave(waveHndl w, int32_t n, PixelIndexList& list, int param) {
    list.reset();
    const int32_t type = WaveType(w);
    if (type != XOP_WAVE_FLOAT32 && type != XOP_WAVE_FLOAT64) {
        return refuse(kIndexWaveType, "index wave %d has numeric type %d; only 2 (32-bit float) and 4 (64-bit float) are read",
                      param, static_cast<int>(type));
    }
    const int32_t points = WavePoints(w);
    // A negative n has to end here: the conversion to size_t below would turn it into a huge
    // count.
    if (n < 0 || points < n) {
        return refuse(kIndexWaveTooShort, "index wave %d holds %d points, %d needed", param, static_cast<int>(points),
                      static_cast<int>(n));
    }
    const auto count = static_cast<std::size_t>(n);
    if (!list.allocate(count, false)) return refuse(kNoMemory, "no memory for the pixel list of index wave %d", param);
    if (count == 0) return kOk;
    const void* data = WaveData(w);
    if (type == XOP_WAVE_FLOAT32) return convert_values(static_cast<const float*>(data), count, list, param);
    return convert_values(static_cast<const double*>(data), count, list, param);
}

int32_t check_string_params(std::span<const Handle> handles) {
    int number = 1;
    for (Handle h : handles) {
        if (h == nullptr) return refuse(kErrNoInputString, "string parameter %d is missing (a NULL handle)", number);
        ++number;
    }
    return kOk;
}

int32_t build_result_string(std::span<const Handle> handles, Handle& result) {
    int64_t total = 0;
    for (Handle h : handles) total += GetHandleSize(h);
    result = nullptr;
    // The sum is 64-bit so that it cannot wrap before this test: two strings of 1500000000 bytes
    // give 3000000000, more than a 32-bit handle size can express.
    if (total > INT32_MAX) return refuse(kNoMemory, "the joined paths do not fit in one handle");
    Handle joined = NewHandle(static_cast<int32_t>(total));
    if (joined == nullptr) return refuse(kNoMemory, "the host has no memory for the result string");
    std::size_t at = 0;
    for (Handle h : handles) {
        const auto size = static_cast<std::size_t>(GetHandleSize(h));
        // Sizes 3 and 4 are copied to offsets 0 and 3, filling all 7 bytes; an empty string copies
        // nothing and leaves the offset as it is.
        if (size > 0) std::memcpy(*joined + at, *h, size);
        at += size;
    }
    result = joined;
    return kOk;
}

int32_t copy_path_string(Handle h, PathBuffer& buffer) {
    const int32_t size = GetHandleSize(h);
    // As unsigned, a negative size such as -1 becomes 4294967295 and is refused by the same test.
    // The limit of 1023 leaves the buffer's last byte for the NUL.
    if (static_cast<uint32_t>(size) > 1023u) return kPathTooLong;
    GetCStringFromHandle(h, buffer, size);
    return kOk;
}

int32_t copy_path_strings(std::initializer_list<PathParam> paths) {
    // A path of 1024 bytes or more ends the call without a word: procedures
    // know this end by its code alone, and nothing is added to its transcript.
    for (const PathParam& p : paths) {
        if (copy_path_string(p.handle, *p.buffer) != kOk) return kPathTooLong;
    }
    return kOk;
}

void release_string_params(std::span<const Handle> handles) {
    for (Handle h : handles) {
        if (h != nullptr) DisposeHandle(h);
    }
}

void discard_handle(Handle& h) {
    if (h != nullptr) DisposeHandle(h);
    // Clearing the caller's handle makes a second discard harmless.
    h = nullptr;
}

}  // namespace xop
