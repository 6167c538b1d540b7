// Each correlating function's call described as data, one CallTable a
// function, read by one road (run_table_call, then core/call/pair_call.h):
// which parameter plays which role, the outputs and when each is created,
// whether the pairs are boxes or one pair of regions, the checks made once
// the stack is scanned, the correlator, the transcript's marks and the
// index dumps. Adding a correlating function adds a table, not a code path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "core/xop/deliverables.h"
#include "core/xop/param_blocks.h"

namespace xop {

// A short list held in place, so that a table is one constant expression.
template <class T, std::size_t N>
struct Rows {
    std::array<T, N> items{};
    std::size_t count = 0;

    constexpr Rows() = default;
    constexpr Rows(std::initializer_list<T> list) {
        for (const T& item : list) items[count++] = item;
    }
    constexpr const T* begin() const { return items.data(); }
    constexpr const T* end() const { return items.data() + count; }
    constexpr std::size_t size() const { return count; }
    constexpr bool empty() const { return count == 0; }
};

// When an output file is created: before the stack is read (so that a path
// that cannot be created is refused before the long read), or once the
// frame window is allocated.
enum class Created { before_stack_read, after_window_alloc };

struct OutputFile {
    Role role;  // correlation, trace or error
    Created created;
};

// Where a function's pairs come from: point k of both index waves as the
// top-left pixels of two boxes of side `side` (as many pairs as wave 1 has
// points; wave 2 is read for as many), or the two waves as the pixel lists
// of one pair of regions (each wave read with its own number of points).
enum class Pairs { boxes, regions };

// What fills a pair's records (core/call/pair_call.cpp):
//   multi_tau_exact  multi_tau_correlate, exact mode, box_scale(m, L)
//   multi_tau_error  the same in the error-estimating mode, with an error record
//   eight_lag        eight_lag_correlate(m, L)
//   linear           linear_lag_corr on L lags
enum class Correlator { multi_tau_exact, multi_tau_error, eight_lag, linear };

// A test of the parameters against the scanned stack, in table order; the
// first that fails ends the call.
struct Check {
    enum Kind {
        pixels,       // every box (Pairs::boxes) or pixel (Pairs::regions) of wave `role` in the frame
        at_least_one, // number `role` >= 1, else `code` with "WHAT is V; it must be 1 or more"
        region_sums,  // the sums of region `role` over the frames stay in 64 bits (kRegionSumTooLarge)
    };
    Kind kind = pixels;
    Role role = Role::wave1;
    int32_t code = 0;
    const char* what = nullptr;
};

// A text copy of an index wave, "%d\n" a point, written into the current
// folder right after the wave is converted (linear_acf). A dump that cannot
// be written is announced and the call goes on.
struct Dump {
    Role wave;
    const char* name;
};

// The transcript's marks: `arrays_ready` once the working arrays are
// allocated, then `pair` before every pair's traces, in order.
struct Marks {
    const char* arrays_ready = nullptr;
    Rows<const char*, 3> pair{};
};

struct CallTable {
    const char* name;
    Deliverable deliverable;  // selects the reader variant
    ParamLayout params;
    // At most one file of each role, in the order their paths are checked
    // (against the stack and each other); created in that order at their point.
    Rows<OutputFile, 3> outputs;
    Pairs pairs;
    Rows<Check, 6> checks;
    Correlator correlator;
    Marks marks{};
    Rows<Dump, 2> dumps{};
};

// Whether the road can read `t`: every role at most once; the stack, both
// index waves, the frame range and the background present; every output a
// path of the table and every path the stack or an output; a trace and a
// correlation file, and an error file exactly with the error-estimating
// correlator; the box side with box pairs; m and L as the correlator needs
// them; each check and dump on a role the table has, at_least_one on an
// integer. Each table is static_asserted against it beside its function.
constexpr bool well_formed(const CallTable& t) {
    const ParamLayout& p = t.params;
    for (int n = 1; n <= p.count; ++n) {
        for (int k = n + 1; k <= p.count; ++k) {
            if (p.role(n) == p.role(k)) return false;
        }
        const Role r = p.role(n);
        if (slot_type(r) == SlotType::string && r != Role::stack) {
            bool output = false;
            for (const OutputFile& out : t.outputs) output = output || out.role == r;
            if (!output) return false;
        }
    }
    for (Role r : {Role::stack, Role::first, Role::last, Role::background, Role::wave1, Role::wave2}) {
        if (!p.has(r)) return false;
    }
    bool trace = false, correlation = false, error = false;
    for (const OutputFile& out : t.outputs) {
        if (!p.has(out.role) || slot_type(out.role) != SlotType::string || out.role == Role::stack) return false;
        trace = trace || out.role == Role::trace;
        correlation = correlation || out.role == Role::correlation;
        error = error || out.role == Role::error;
    }
    if (!trace || !correlation || error != (t.correlator == Correlator::multi_tau_error)) return false;
    if (t.pairs == Pairs::boxes && !p.has(Role::side)) return false;
    if (!p.has(Role::L) || (t.correlator != Correlator::linear && !p.has(Role::m))) return false;
    for (const Check& c : t.checks) {
        if (!p.has(c.role)) return false;
        const bool integer = c.role == Role::first || c.role == Role::last || c.role == Role::side ||
                             c.role == Role::m || c.role == Role::L;
        if (c.kind == Check::at_least_one && (!integer || c.what == nullptr)) return false;
        if (c.kind != Check::at_least_one && slot_type(c.role) != SlotType::wave) return false;
    }
    for (const Dump& d : t.dumps) {
        if (slot_type(d.wave) != SlotType::wave || d.name == nullptr) return false;
    }
    return true;
}

// The whole call of a correlating function on the block the host passed:
//   1. a NULL string parameter refused (kErrNoInputString), in parameter order;
//      the paths copied, in role order (stack, correlation, trace, error);
//   2. index wave 1 converted (all its points); with dumps, the dump names
//      checked against the stack and the output paths, and wave 1 dumped;
//   3. index wave 2 converted (its own points for regions, as many as wave 1
//      for boxes) and dumped;
//   4. the result string built: the paths joined in role order;
//   5. every number but the background truncated to 32 bits, in parameter
//      order (kNumberNotInteger naming the parameter);
//   6. a path of 1024 bytes or more refused (kPathTooLong, without a word);
//   7. the pair road (core/call/pair_call.h).
// On success the input strings are disposed of and the result string is in
// the block's result slot; on any other way out the result string is
// released and the inputs and the slot are left alone.
int32_t run_table_call(const CallTable& table, void* block);

}  // namespace xop
