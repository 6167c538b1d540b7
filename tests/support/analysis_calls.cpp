/*
 * Turns a function's enum value and a plain set of inputs into a real call in this process.
 * run_call looks the function up in one table of entry points and layouts, has make_block fill a
 * parameter block role by role, passes the raw block to the entry point and reads the result slot
 * back by the layout's result type. The host passed in makes the strings and waves, so it has to
 * outlive the use of the handles returned.
 */
#include "tests/support/analysis_calls.h"

#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "boxcorr/tif_program.h"
#include "boxcorr/tif_program_s.h"
#include "lagcorr/linear_acf.h"
#include "lagcorr/linear_acf_random.h"
#include "meanframe/all_tif_corr.h"
#include "regioncorr/randomshape_program.h"
#include "tests/support/tiff_builder.h"

namespace testing_support {

// The plug-in list expands to one case per enumerator, each returning its own spelling; "?" is
// left for a value outside the enum.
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

const char* deliverable_of(Function f) {
    switch (f) {
#define STACKCORR_FUNCTION(deliverable, function) \
    case Function::function:                      \
        return #deliverable;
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

// Where there is a call table, `layout` points at that table's own params, so the two cannot
// disagree; all_tif_corr has a layout alone.
struct Entry {
    Function function;
    int32_t (*entry)(void*);
    const xop::ParamLayout* layout;
    const xop::CallTable* table;  // the correlating functions'
};

// The six functions, in deliverable order.
const Entry kEntries[] = {
    {Function::tif_program_s, &tif_program_s, &kTifProgramS.params, &kTifProgramS},
    {Function::tif_program, &tif_program, &kTifProgram.params, &kTifProgram},
    {Function::randomshape_program, &randomshape_program, &kRandomshapeProgram.params, &kRandomshapeProgram},
    {Function::all_tif_corr, &all_tif_corr, &kAllTifCorrParams, nullptr},
    {Function::linear_acf_random, &linear_acf_random, &kLinearAcfRandom.params, &kLinearAcfRandom},
    {Function::linear_acf, &linear_acf, &kLinearAcf.params, &kLinearAcf},
};

// Searches by the `function` field, so the order of the rows need not follow the enum; a function
// in the plug-in list without a row here throws on first use.
const Entry& entry_of(Function f) {
    for (const Entry& e : kEntries) {
        if (e.function == f) return e;
    }
    throw std::logic_error("no entry for a function");
}

// Asked for string slots alone; a role not named here falls to the mean path. The reference points
// into `in`.
const std::string& path_of(const CallInputs& in, xop::Role r) {
    switch (r) {
        case xop::Role::stack: return in.stack;
        case xop::Role::correlation: return in.correlation;
        case xop::Role::trace: return in.trace;
        case xop::Role::error: return in.error;
        default: return in.mean;
    }
}

double number_of(const CallInputs& in, xop::Role r) {
    switch (r) {
        case xop::Role::first: return in.first;
        case xop::Role::last: return in.last;
        case xop::Role::background: return in.background;
        case xop::Role::m: return in.m;
        case xop::Role::L: return in.levels;
        default: return in.side;  // side, and the unused parameter
    }
}

}  // namespace

// Takes a Function and returns a pointer to an entry point of type int32_t(void*).
int32_t (*function_entry(Function f))(void*) { return entry_of(f).entry; }
const xop::ParamLayout& function_layout(Function f) { return *entry_of(f).layout; }
const xop::CallTable* function_table(Function f) { return entry_of(f).table; }

CallBlock make_block(BoundHost& host, const xop::ParamLayout& layout, const CallInputs& in,
                     std::vector<Handle>* strings) {
    CallBlock block(layout);
    const xop::ParamView v = block.view();
    // Parameters are numbered from 1, which leaves 0 free to mean "none" in null_string.
    for (int n = 1; n <= layout.count; ++n) {
        const xop::Role r = layout.role(n);
        switch (xop::slot_type(r)) {
            case xop::SlotType::string: {
                Handle h = nullptr;
                // The parameter chosen by null_string keeps a null handle and is not appended to
                // `strings`, so that list can be shorter than the number of string parameters.
                if (in.null_string != n) {
                    h = host.new_string(path_of(in, r));
                    if (strings != nullptr) strings->push_back(h);
                }
                v.set_string(r, h);
                break;
            }
            case xop::SlotType::number:
                v.set_number(r, number_of(in, r));
                break;
            case xop::SlotType::wave: {
                // Any wave role other than wave1 takes `b`.
                const Wave& w = r == xop::Role::wave1 ? in.a : in.b;
                v.set_wave(r, host.new_wave(w.type, w.values));
                break;
            }
        }
    }
    if (layout.result == xop::ResultType::number) {
        v.set_result(std::nan(""));
    } else {
        v.set_result(Handle{nullptr});
    }
    return block;
}

CallOutcome run_call(BoundHost& host, Function f, const CallInputs& in) {
    CallOutcome out;
    // Index dumps (linear_acf's) go to the current folder: the stack's.
    const std::filesystem::path here = std::filesystem::current_path();
    const xop::CallTable* table = function_table(f);
    const bool dumps = table != nullptr && !table->dumps.empty();
    std::error_code ec;
    if (dumps) {
        // The folder is empty when the stack is a bare file name; the current folder is then
        // already the right one. Otherwise the paths in `in` should be absolute, since the
        // function resolves them after the change.
        const std::filesystem::path folder = std::filesystem::path(in.stack).parent_path();
        if (!folder.empty()) std::filesystem::current_path(folder, ec);
    }
    CallBlock block = make_block(host, function_layout(f), in, &out.strings);
    out.code = function_entry(f)(block.data());
    // The block ends with this function, so its result slot is copied out here, whatever the code
    // was; the field of the other result type keeps its default.
    if (function_layout(f).result == xop::ResultType::number) {
        out.number = block.number_result();
    } else {
        out.result = block.result();
    }
    // The current folder belongs to the whole process, so it is put back for whatever runs next.
    if (dumps) std::filesystem::current_path(here, ec);
    return out;
}

std::string small_tiff_stack(int width, int height, int frames) {
    std::vector<std::vector<uint16_t>> samples(static_cast<std::size_t>(frames));
    for (int f = 0; f < frames; ++f) {
        for (int i = 0; i < width * height; ++i) {
            // Pixel 2 of frame 1 is 7 + 6 + 100 = 113; the remainder keeps samples within
            // 100..4195, which fits 16 bits.
            samples[static_cast<std::size_t>(f)].push_back(static_cast<uint16_t>((f * 7 + i * 3) % 4096 + 100));
        }
    }
    return tiff_stack(width, height, 16, samples);
}

int open_fd_count() {
    int n = 0;
    std::error_code ec;
    // The iterator holds a descriptor of its own while it counts, so the number suits comparing
    // two calls rather than reading alone. If the folder cannot be opened, the count is 0.
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        ++n;
    }
    return n;
}

}  // namespace testing_support
