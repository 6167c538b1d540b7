#include "lagcorr/linear_acf.h"

#include <span>

#include "core/call/analysis_call.h"
#include "core/report/console_messages.h"
#include "core/report/result_codes.h"
#include "core/system/call_files.h"
#include "core/traces/box_traces.h"
#include "core/xop/marshalling.h"
#include "core/xop/xop_toolkit.h"
#include "lagcorr/linear_lag_call.h"

using namespace xop;

namespace {

constexpr ReaderVariant kReader = reader_variant(Deliverable::boxlag);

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

// The dumps have fixed names in the current folder and are written before
// the paths are examined: a stack path naming one of them would lose the
// recording, and an output naming one would overwrite the dump. Both are
// refused before the first dump. Paths of 1024 bytes or more are left to the
// length check, which follows the dumps.
int32_t check_dump_names(const RegionParams* p) {
    PathBuffer stack, correlation, trace;
    if (copy_path_string(p->p1, stack) != kOk || copy_path_string(p->p2, correlation) != kOk ||
        copy_path_string(p->p3, trace) != kOk) {
        return kOk;
    }
    return check_output_paths(stack, {"array.txt", "array1.txt", correlation, trace});
}

}  // namespace

int32_t linear_acf(RegionParams* p) {
    if (int32_t code = check_string_params({p->p1, p->p2, p->p3})) return code;

    // Wave 9 gives the number of pairs; wave 10 contributes as many points.
    const int32_t pairs_count = WavePoints(p->p9);
    PixelIndexList corners1;
    if (int32_t code = convert_index_wave(p->p9, pairs_count, corners1, 9)) return code;
    if (int32_t code = check_dump_names(p)) return code;
    dump_index_list("array.txt", corners1.span());
    PixelIndexList corners2;
    if (int32_t code = convert_index_wave(p->p10, pairs_count, corners2, 10)) return code;
    dump_index_list("array1.txt", corners2.span());

    LagPairs pairs;
    pairs.count = corners1.size();
    pairs.check = [&](int32_t width, int32_t height, int32_t side) -> int32_t {
        if (int32_t code = check_boxes(corners1.span(), side, width, height, 9)) return code;
        return check_boxes(corners2.span(), side, width, height, 10);
    };
    BoxTraceBatches boxes(corners1.span(), corners2.span());
    pairs.batch = [&](std::size_t k0, std::span<const uint16_t* const> frames, int32_t width, int32_t side,
                      std::size_t& count) { return boxes.build(k0, frames, width, side, count); };
    pairs.traces = [&](std::size_t j, std::span<int64_t> twave, std::span<int64_t> tpwave) {
        boxes.traces(j, twave, tpwave);
    };
    return run_linear_lag_call(p, kReader, pairs);
}
