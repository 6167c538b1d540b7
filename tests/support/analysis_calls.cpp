#include "tests/support/analysis_calls.h"

#include <cmath>
#include <filesystem>

#include "boxcorr/tif_program.h"
#include "boxcorr/tif_program_s.h"
#include "core/xop/param_blocks.h"
#include "lagcorr/linear_acf.h"
#include "lagcorr/linear_acf_random.h"
#include "meanframe/all_tif_corr.h"
#include "regioncorr/randomshape_program.h"
#include "tests/support/tiff_builder.h"

namespace testing_support {

const char* function_name(Function f) {
    switch (f) {
#define STACKCORR_FUNCTION(deliverable, function) \
    case Function::function:                      \
        return #function;
        STACKCORR_XOP_PLUGINS(STACKCORR_FUNCTION)
#undef STACKCORR_FUNCTION
    }
    return "?";
}

const std::vector<Function>& all_functions() {
    static const std::vector<Function> functions = {
#define STACKCORR_FUNCTION(deliverable, function) Function::function,
        STACKCORR_XOP_PLUGINS(STACKCORR_FUNCTION)
#undef STACKCORR_FUNCTION
    };
    return functions;
}

namespace {

Handle make_string(BoundHost& host, const CallInputs& in, int param, const std::string& text, CallOutcome& out) {
    if (in.null_string == param) return nullptr;
    Handle h = host.new_string(text);
    out.strings.push_back(h);
    return h;
}

waveHndl make_wave(BoundHost& host, const Wave& w) { return host.new_wave(w.type, w.values); }

// The ParamBlock shared by randomshape_program, linear_acf_random and linear_acf.
xop::RegionParams region_params(BoundHost& host, const CallInputs& in, double p7, CallOutcome& out) {
    xop::RegionParams p{};
    p.p1 = make_string(host, in, 1, in.stack, out);
    p.p2 = make_string(host, in, 2, in.correlation, out);
    p.p3 = make_string(host, in, 3, in.trace, out);
    p.p4 = in.first;
    p.p5 = in.last;
    p.p6 = in.background;
    p.p7 = p7;
    p.p8 = in.levels;
    p.p9 = make_wave(host, in.a);
    p.p10 = make_wave(host, in.b);
    p.result = nullptr;
    return p;
}

}  // namespace

CallOutcome run_call(BoundHost& host, Function f, const CallInputs& in) {
    CallOutcome out;
    switch (f) {
        case Function::all_tif_corr: {
            xop::AllTifCorrParams p{};
            p.p1 = make_string(host, in, 1, in.stack, out);
            p.p2 = make_string(host, in, 2, in.mean, out);
            p.result = std::nan("");
            out.code = all_tif_corr(&p);
            out.number = p.result;
            break;
        }
        case Function::tif_program_s: {
            xop::TifProgramSParams p{};
            p.p1 = make_string(host, in, 1, in.error, out);
            p.p2 = make_string(host, in, 2, in.stack, out);
            p.p3 = make_string(host, in, 3, in.correlation, out);
            p.p4 = make_string(host, in, 4, in.trace, out);
            p.p5 = in.first;
            p.p6 = in.last;
            p.p7 = in.background;
            p.p8 = in.side;
            p.p9 = in.m;
            p.p10 = in.levels;
            p.p11 = make_wave(host, in.a);
            p.p12 = make_wave(host, in.b);
            p.result = nullptr;
            out.code = tif_program_s(&p);
            out.result = p.result;
            break;
        }
        case Function::tif_program: {
            xop::TifProgramParams p{};
            p.p1 = make_string(host, in, 1, in.stack, out);
            p.p2 = make_string(host, in, 2, in.correlation, out);
            p.p3 = make_string(host, in, 3, in.trace, out);
            p.p4 = in.first;
            p.p5 = in.last;
            p.p6 = in.background;
            p.p7 = in.side;
            p.p8 = in.m;
            p.p9 = in.levels;
            p.p10 = make_wave(host, in.a);
            p.p11 = make_wave(host, in.b);
            p.result = nullptr;
            out.code = tif_program(&p);
            out.result = p.result;
            break;
        }
        case Function::randomshape_program: {
            xop::RegionParams p = region_params(host, in, in.m, out);
            out.code = randomshape_program(&p);
            out.result = p.result;
            break;
        }
        case Function::linear_acf_random: {
            xop::RegionParams p = region_params(host, in, in.side, out);
            out.code = linear_acf_random(&p);
            out.result = p.result;
            break;
        }
        case Function::linear_acf: {
            // The index dumps go to the current folder: the stack's.
            const std::filesystem::path here = std::filesystem::current_path();
            const std::filesystem::path folder = std::filesystem::path(in.stack).parent_path();
            std::error_code ec;
            if (!folder.empty()) std::filesystem::current_path(folder, ec);
            xop::RegionParams p = region_params(host, in, in.side, out);
            out.code = linear_acf(&p);
            out.result = p.result;
            std::filesystem::current_path(here, ec);
            break;
        }
    }
    return out;
}

std::string small_tiff_stack(int width, int height, int frames) {
    std::vector<std::vector<uint16_t>> samples(static_cast<std::size_t>(frames));
    for (int f = 0; f < frames; ++f) {
        for (int i = 0; i < width * height; ++i) {
            samples[static_cast<std::size_t>(f)].push_back(static_cast<uint16_t>((f * 7 + i * 3) % 4096 + 100));
        }
    }
    return tiff_stack(width, height, 16, samples);
}

int open_fd_count() {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        ++n;
    }
    return n;
}

}  // namespace testing_support
