#include "boxcorr/tif_program_s.h"

#include "boxcorr/box_pair_calls.h"
#include "core/report/result_codes.h"
#include "core/xop/marshalling.h"
#include "core/xop/xop_toolkit.h"

using namespace xop;

namespace {

constexpr ReaderVariant kReader = reader_variant(Deliverable::boxcorr_err);

int32_t marshal_and_run(TifProgramSParams* p, Handle& result) {
    PixelIndexList corners1, corners2;
    if (int32_t code = convert_index_wave(p->p11, WavePoints(p->p11), corners1, 11)) return code;
    if (int32_t code = convert_index_wave(p->p12, static_cast<int32_t>(corners1.size()), corners2, 12)) return code;
    if (int32_t code = build_result_string({p->p2, p->p3, p->p4, p->p1}, result)) return code;

    int32_t first = 0, last = 0, s = 0, m = 0, L = 0;
    if (int32_t code = truncate_params({p->p5, p->p6, p->p8, p->p9, p->p10}, {&first, &last, &s, &m, &L}, {5, 6, 8, 9, 10})) {
        return code;
    }
    // The paths, by the names the plug-ins give them: trialstring the stack
    // (p2), trialstring1 the correlation file (p3), trialstring2 the trace
    // file (p4), trialstring3 the error file (p1).
    PathBuffer trialstring, trialstring1, trialstring2, trialstring3;
    if (int32_t code = copy_path_strings({{p->p2, &trialstring},
                                          {p->p3, &trialstring1},
                                          {p->p4, &trialstring2},
                                          {p->p1, &trialstring3}})) {
        return code;
    }
    return run_box_pairs({.reader = kReader,
                          .mode = MultiTauMode::error_estimate,
                          .stack_path = trialstring,
                          .correlation_path = trialstring1,
                          .trace_path = trialstring2,
                          .error_path = trialstring3,
                          .first = first,
                          .last = last,
                          .background = p->p7,
                          .s = s,
                          .m = m,
                          .L = L,
                          .corners1 = corners1.span(),
                          .corners2 = corners2.span(),
                          .wave1_param = 11,
                          .wave2_param = 12});
}

}  // namespace

int32_t tif_program_s(TifProgramSParams* p) {
    if (int32_t code = check_string_params({p->p1, p->p2, p->p3, p->p4})) return code;
    return run_string_call({p->p1, p->p2, p->p3, p->p4}, p->result, [p](Handle& result) { return marshal_and_run(p, result); });
}
