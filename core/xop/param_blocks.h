// The ParamBlocks the host hands to each function: the parameters in reverse
// order of declaration (parameter N is the N-th declared), then the result
// slot, one after the other without gaps. String and wave parameters are
// handles (pointer-sized), numbers are doubles.
//
// A function's block is described once, by a ParamLayout: the role of each
// parameter in declaration order and the type of the result. The type of a
// parameter follows from its role, its offset from the types of the
// parameters declared after it; the plug-in reads the block through a
// ParamView of its layout and the tests build blocks from the same layout.
// tests/param_block_test.cpp checks every layout against its function's
// declaration in every plug-in (resources/xop_resources.json).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "core/xop/xop_record.h"

namespace xop {

// What a parameter is to the function that declares it.
enum class Role : uint8_t {
    // Strings: paths.
    stack,        // the TIFF stack read
    correlation,  // the correlation file written
    trace,        // the trace file written
    error,        // the error file written
    mean,         // the mean-image text file written
    // Numbers.
    first,       // first frame, 1-based
    last,        // last frame, inclusive
    background,  // subtracted from every sample
    side,        // box side s
    m,           // lags per level (on the first level)
    L,           // levels, or lags of a linear correlation
    unused,      // truncated like the other integers, and otherwise without effect
    // Index waves.
    wave1,  // leading boxes or region
    wave2,  // delayed boxes or region
};

// The string roles come first and are numbered from 0: a path's slot.
inline constexpr std::size_t kPathRoles = 5;
constexpr std::size_t path_slot(Role r) { return static_cast<std::size_t>(r); }

enum class SlotType : uint8_t { string, number, wave };
enum class ResultType : uint8_t { string, number };

constexpr SlotType slot_type(Role r) {
    if (r <= Role::mean) return SlotType::string;
    if (r <= Role::unused) return SlotType::number;
    return SlotType::wave;
}

inline constexpr int kMaxParams = 12;

struct ParamLayout {
    ResultType result = ResultType::string;
    std::array<Role, kMaxParams> roles{};  // parameter 1 first
    int count = 0;

    constexpr ParamLayout(ResultType result_type, std::initializer_list<Role> params) : result(result_type) {
        for (Role r : params) roles[static_cast<std::size_t>(count++)] = r;
    }

    constexpr Role role(int n) const { return roles[static_cast<std::size_t>(n - 1)]; }
    // The number of the parameter with role `r` (1 = first declared), 0 when
    // the function has none.
    constexpr int number_of(Role r) const {
        for (int n = 1; n <= count; ++n) {
            if (role(n) == r) return n;
        }
        return 0;
    }
    constexpr bool has(Role r) const { return number_of(r) != 0; }

    constexpr std::size_t slot_size(int n) const {
        return slot_type(role(n)) == SlotType::number ? sizeof(double) : sizeof(void*);
    }
    // Byte offset of parameter n: the slots of the parameters after it.
    constexpr std::size_t offset(int n) const {
        std::size_t at = 0;
        for (int k = count; k > n; --k) at += slot_size(k);
        return at;
    }
    constexpr std::size_t offset_of(Role r) const { return offset(number_of(r)); }
    constexpr std::size_t result_offset() const { return offset(0); }
    constexpr std::size_t result_size() const { return result == ResultType::number ? sizeof(double) : sizeof(Handle); }
    constexpr std::size_t size() const { return result_offset() + result_size(); }
};

// A ParamBlock read (and, by a host or a test, written) through its layout.
// Slots are copied bytewise: the block is the host's memory, not an object
// of a C++ type. Asking for a role the layout lacks is a programming error.
class ParamView {
public:
    ParamView(const ParamLayout& layout, void* block) : layout_(layout), bytes_(static_cast<unsigned char*>(block)) {}

    const ParamLayout& layout() const { return layout_; }
    int number_of(Role r) const { return layout_.number_of(r); }

    Handle string(Role r) const { return get<Handle>(slot(r)); }
    double number(Role r) const { return get<double>(slot(r)); }
    waveHndl wave(Role r) const { return get<waveHndl>(slot(r)); }
    Handle string_param(int n) const { return get<Handle>(layout_.offset(n)); }

    void set_string(Role r, Handle h) const { put(slot(r), h); }
    void set_number(Role r, double v) const { put(slot(r), v); }
    void set_wave(Role r, waveHndl w) const { put(slot(r), w); }

    Handle result_string() const { return get<Handle>(layout_.result_offset()); }
    double result_number() const { return get<double>(layout_.result_offset()); }
    void set_result(Handle h) const { put(layout_.result_offset(), h); }
    void set_result(double v) const { put(layout_.result_offset(), v); }

private:
    std::size_t slot(Role r) const { return layout_.offset_of(r); }
    template <class T>
    T get(std::size_t offset) const {
        T v;
        std::memcpy(&v, bytes_ + offset, sizeof v);
        return v;
    }
    template <class T>
    void put(std::size_t offset, T v) const {
        std::memcpy(bytes_ + offset, &v, sizeof v);
    }

    const ParamLayout& layout_;
    unsigned char* bytes_;
};

// xstrcat1: string <- (string x2), the function every plug-in carries; not
// an analysis, so read through a plain record.
struct XstrcatParams {
    Handle p2;
    Handle p1;
    Handle result;
};
static_assert(offsetof(XstrcatParams, result) == 2 * sizeof(void*));
static_assert(sizeof(XstrcatParams) == 3 * sizeof(void*));

}  // namespace xop
