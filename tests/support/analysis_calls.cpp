#include "tests/support/analysis_calls.h"

#include <cmath>
#include <filesystem>

#include "core/param_blocks.h"
#include "meanframe/all_tif_corr.h"

namespace testing_support {

const char* function_name(Function f) {
    switch (f) {
        case Function::tif_program_s: return "tif_program_s";
        case Function::tif_program: return "tif_program";
        case Function::randomshape_program: return "randomshape_program";
        case Function::all_tif_corr: return "all_tif_corr";
        case Function::linear_acf_random: return "linear_acf_random";
        case Function::linear_acf: return "linear_acf";
    }
    return "?";
}

const std::vector<Function>& all_functions() {
    static const std::vector<Function> functions = {Function::all_tif_corr};
    return functions;
}

namespace {

Handle make_string(BoundHost& host, const CallInputs& in, int param, const std::string& text, CallOutcome& out) {
    if (in.null_string == param) return nullptr;
    Handle h = host.new_string(text);
    out.strings.push_back(h);
    return h;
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
        default:
            break;
    }
    return out;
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
