#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/call/analysis_call.h"
#include "core/call/call_table.h"
#include "core/call/pair_call.h"
#include "core/report/console_messages.h"
#include "core/report/result_codes.h"
#include "core/system/call_files.h"
#include "core/xop/marshalling.h"
#include "core/xop/xop_toolkit.h"

namespace xop {

namespace {

// The path roles in the order the result string joins them and the paths
// are copied.
constexpr Role kPathOrder[] = {Role::stack, Role::correlation, Role::trace, Role::error, Role::mean};

// The handles of a call's string parameters, in some order.
struct Strings {
    std::array<Handle, kMaxParams> handles{};
    std::size_t count = 0;
    std::span<const Handle> span() const { return {handles.data(), count}; }
};

Strings strings_in_parameter_order(const ParamView& p) {
    Strings s;
    for (int n = 1; n <= p.layout().count; ++n) {
        if (slot_type(p.layout().role(n)) == SlotType::string) s.handles[s.count++] = p.string_param(n);
    }
    return s;
}

Strings strings_in_role_order(const ParamView& p) {
    Strings s;
    for (Role r : kPathOrder) {
        if (p.layout().has(r)) s.handles[s.count++] = p.string(r);
    }
    return s;
}

// A text copy of an index list, one "%d\n" line an entry. The dumps are a
// record for the user, not a result: one that cannot be opened (or written)
// does not end the call.
void dump_index_list(const char* name, std::span<const int32_t> list) {
    CallFile dump;
    if (!dump.open(name, "w")) {
        console::say(console::kDumpNotOpened);
        return;
    }
    console::say(console::kDumpCreated);
    for (int32_t index : list) {
        if (!dump.print("%d\n", static_cast<int>(index))) break;
    }
    dump.close();
}

void dump_wave(const CallTable& t, Role wave, std::span<const int32_t> list) {
    for (const Dump& d : t.dumps) {
        if (d.wave == wave) dump_index_list(d.name, list);
    }
}

// The call's paths, copied once, in role order: `code` is kOk, or
// kPathTooLong for the first of 1024 bytes or more (it and the paths after
// it are not copied). The refusal waits for its turn in the call.
struct Paths {
    std::array<PathBuffer, kPathRoles> buffers;
    int32_t code = kOk;

    const char* operator[](Role r) const { return buffers[path_slot(r)]; }
};

void copy_paths(const CallTable& t, const ParamView& p, Paths& paths) {
    for (Role r : kPathOrder) {
        if (!t.params.has(r)) continue;
        paths.code = copy_path_string(p.string(r), paths.buffers[path_slot(r)]);
        if (paths.code != kOk) return;
    }
}

// The dumps have fixed names in the current folder and are written before
// the paths are examined: a stack path naming one of them would lose the
// recording, and an output naming one would overwrite the dump. Both are
// refused before the first dump: the dump names, then the output paths in
// role order. Paths of 1024 bytes or more are left to the length check,
// which follows the dumps.
int32_t check_dump_names(const CallTable& t, const Paths& paths) {
    if (paths.code != kOk) return kOk;
    std::array<const char*, 2 + kPathRoles> names{};
    std::size_t count = 0;
    for (const Dump& d : t.dumps) names[count++] = d.name;
    for (Role r : kPathOrder) {
        if (t.params.has(r) && r != Role::stack) names[count++] = paths[r];
    }
    return check_output_paths(paths[Role::stack], {names.data(), count});
}

// Index wave `role` converted into `list`: `points` of them, or all it has
// when `points` is negative.
int32_t convert_wave(const ParamView& p, Role role, int32_t points, PixelIndexList& list) {
    const waveHndl w = p.wave(role);
    return convert_index_wave(w, points < 0 ? WavePoints(w) : points, list, p.number_of(role));
}

// Steps 4 to 7 of run_table_call, with the waves converted and the paths
// copied.
int32_t marshal_and_run(const CallTable& t, const ParamView& p, std::span<const int32_t> wave1,
                        std::span<const int32_t> wave2, const Paths& paths, Handle& result) {
    if (int32_t code = build_result_string(strings_in_role_order(p).span(), result)) return code;

    PairCall call{.table = &t, .wave1 = wave1, .wave2 = wave2};
    for (int n = 1; n <= t.params.count; ++n) {
        const Role r = t.params.role(n);
        if (slot_type(r) != SlotType::number) continue;
        if (r == Role::background) {
            call.background = p.number(r);
            continue;
        }
        int32_t unused = 0;
        int32_t PairCall::*member = integer_member(r);
        if (int32_t code = truncate_param(p.number(r), member != nullptr ? call.*member : unused, n)) return code;
    }

    if (paths.code != kOk) return paths.code;
    for (Role r : kPathOrder) {
        if (t.params.has(r)) call.paths[path_slot(r)] = paths[r];
    }
    return run_pair_call(call);
}

}  // namespace

int32_t run_table_call(const CallTable& t, void* block) {
    const ParamView p(t.params, block);
    const Strings inputs = strings_in_parameter_order(p);
    if (int32_t code = check_string_params(inputs.span())) return code;

    Paths paths;
    copy_paths(t, p, paths);

    PixelIndexList wave1;
    if (int32_t code = convert_wave(p, Role::wave1, -1, wave1)) return code;
    if (!t.dumps.empty()) {
        if (int32_t code = check_dump_names(t, paths)) return code;
    }
    dump_wave(t, Role::wave1, wave1.span());
    PixelIndexList wave2;
    const int32_t points2 = t.pairs == Pairs::boxes ? static_cast<int32_t>(wave1.size()) : -1;
    if (int32_t code = convert_wave(p, Role::wave2, points2, wave2)) return code;
    dump_wave(t, Role::wave2, wave2.span());

    Handle result_slot = nullptr;
    const int32_t code = run_string_call(inputs.span(), result_slot, [&](Handle& result) {
        return marshal_and_run(t, p, wave1.span(), wave2.span(), paths, result);
    });
    if (code == kOk) p.set_result(result_slot);
    return code;
}

}  // namespace xop
