/*
 * Turns two index waves into pixel lists and runs them as a single pair through the shared
 * linear-lag call. The callbacks set here check the regions against the frame size, prepare the
 * batch and build the traces.
 */
#include "lagcorr/linear_acf_random.h"

#include "core/call/analysis_call.h"
#include "core/report/result_codes.h"
#include "core/traces/region_traces.h"
#include "core/xop/marshalling.h"
#include "core/xop/xop_toolkit.h"
#include "lagcorr/linear_lag_call.h"

using namespace xop;

namespace {

constexpr ReaderVariant kReader = reader_variant(Deliverable::regionlag);

}  // namespace

int32_t linear_acf_random(RegionParams* p) {
    if (int32_t code = check_string_params({p->p1, p->p2, p->p3})) return code;

    // Each region has its own length.
    PixelIndexList region1;
    // Sized from its own wave; the indices are tested against the frame only later, in
    // pairs.check, when width and height are known.
    if (int32_t code = convert_index_wave(p->p9, WavePoints(p->p9), region1, 9)) return code;
    PixelIndexList region2;
    if (int32_t code = convert_index_wave(p->p10, WavePoints(p->p10), region2, 10)) return code;

    LagPairs pairs;
    pairs.count = 1;
    pairs.check = [&](int32_t width, int32_t height, int32_t /*p7: no effect*/) -> int32_t {
        if (int32_t code = check_region(region1.span(), width, height, 9)) return code;
        return check_region(region2.span(), width, height, 10);
    };
    // The callbacks capture this object and both lists by reference, so all three must live until
    // run_linear_lag_call returns.
    RegionPair regions{region1.span(), region2.span(), {}};
    // The pair index is ignored because pairs.count is 1.
    pairs.batch = [&](std::size_t, std::span<const uint16_t* const> frames, int32_t, int32_t, std::size_t& count) {
        return regions.batch(frames, count);
    };
    pairs.traces = [&](std::size_t, std::span<int64_t> twave, std::span<int64_t> tpwave) {
        regions.traces(twave, tpwave);
    };
    return run_linear_lag_call(p, kReader, pairs);
}
