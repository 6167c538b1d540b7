#include "boxcorr/tif_program.h"

#include "boxcorr/box_pair_calls.h"
#include "core/report/result_codes.h"
#include "core/xop/marshalling.h"
#include "core/xop/xop_toolkit.h"

using namespace xop;

namespace {

constexpr ReaderVariant kReader = reader_variant(Deliverable::boxcorr);

int32_t marshal_and_run(TifProgramParams* p, Handle& result) {
    PixelIndexList corners1, corners2;
    if (int32_t code = convert_index_wave(p->p10, WavePoints(p->p10), corners1, 10)) return code;
    if (int32_t code = convert_index_wave(p->p11, static_cast<int32_t>(corners1.size()), corners2, 11)) return code;
    if (int32_t code = build_result_string({p->p1, p->p2, p->p3}, result)) return code;

    int32_t first = 0, last = 0, s = 0, m = 0, L = 0;
    if (int32_t code = truncate_params({p->p4, p->p5, p->p7, p->p8, p->p9}, {&first, &last, &s, &m, &L}, {4, 5, 7, 8, 9})) {
        return code;
    }
    // The paths, by the names the plug-ins give them: trialstring the stack
    // (p1), trialstring1 the correlation file (p2), trialstring2 the trace
    // file (p3).
    PathBuffer trialstring, trialstring1, trialstring2;
    if (int32_t code = copy_path_strings({{p->p1, &trialstring}, {p->p2, &trialstring1}, {p->p3, &trialstring2}})) {
        return code;
    }
    return run_box_pairs({.reader = kReader,
                          .mode = MultiTauMode::exact,
                          .stack_path = trialstring,
                          .correlation_path = trialstring1,
                          .trace_path = trialstring2,
                          .first = first,
                          .last = last,
                          .background = p->p6,
                          .s = s,
                          .m = m,
                          .L = L,
                          .corners1 = corners1.span(),
                          .corners2 = corners2.span(),
                          .wave1_param = 10,
                          .wave2_param = 11});
}

}  // namespace

int32_t tif_program(TifProgramParams* p) {
    if (int32_t code = check_string_params({p->p1, p->p2, p->p3})) return code;
    return run_string_call({p->p1, p->p2, p->p3}, p->result, [p](Handle& result) { return marshal_and_run(p, result); });
}
