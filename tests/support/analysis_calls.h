// One analysis call of any of the six functions, set up from a plain
// description: the host makes the string handles and waves, the ParamBlock is
// laid out and filled from the function's own parameter layout (the roles of
// its CallTable), and the function is called in this process, as the plug-in
// would run it. Shared by the tests of the functions, the fault-injection
// test and the fuzz targets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/call/call_table.h"
#include "core/xop/param_blocks.h"
#include "core/xop/xop_record.h"
#include "resources/xop_plugins.h"
#include "tests/support/test_support.h"

namespace testing_support {

// The analysis function of each plug-in, in declaration order
// (resources/xop_resources.json).
enum class Function {
#define STACKCORR_FUNCTION(deliverable, function) function,
    STACKCORR_XOP_PLUGINS(STACKCORR_FUNCTION)
#undef STACKCORR_FUNCTION
};

const char* function_name(Function f);
// The plug-in that declares it.
const char* deliverable_of(Function f);
// The function's entry point and the layout of its ParamBlock.
int32_t (*function_entry(Function f))(void*);
const xop::ParamLayout& function_layout(Function f);
// The table of a correlating function; nullptr for all_tif_corr.
const xop::CallTable* function_table(Function f);
// The functions built into this test program, in deliverable order.
const std::vector<Function>& all_functions();

struct Wave {
    int32_t type = XOP_WAVE_FLOAT64;
    std::vector<double> values;
};

// A ParamBlock of a function's layout, zeroed, owned by the test.
class CallBlock {
public:
    explicit CallBlock(const xop::ParamLayout& layout)
        : layout_(&layout), storage_((layout.size() + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0) {}

    void* data() { return storage_.data(); }
    xop::ParamView view() { return {*layout_, storage_.data()}; }
    Handle string(xop::Role r) { return view().string(r); }
    Handle result() { return view().result_string(); }
    double number_result() { return view().result_number(); }

private:
    const xop::ParamLayout* layout_;
    std::vector<uint64_t> storage_;  // 8-byte aligned
};

// The inputs of one call. Paths map onto each function's parameters by role;
// a role the function lacks is ignored (all_tif_corr writes only `mean`).
struct CallInputs {
    std::string stack;
    std::string correlation;
    std::string trace;
    std::string error;  // tif_program_s
    std::string mean;   // all_tif_corr
    double first = 1, last = 1, background = 0;
    double side = 1;    // s of the box functions; the unused parameter 7 of linear_acf_random
    double m = 1;       // lags per level (tif_program_s, tif_program, randomshape_program)
    double levels = 1;  // L
    Wave a, b;
    // A string parameter passed as a NULL handle: 0 for none, else its
    // parameter number.
    int null_string = 0;
};

struct CallOutcome {
    int32_t code = -1;
    Handle result = nullptr;      // the result slot (string functions)
    double number = 0;            // the result slot of all_tif_corr
    std::vector<Handle> strings;  // the input string handles the host made
};

// A block of `layout` holding `in`: each parameter from the input of its
// role (the unused parameter from `side`), strings and waves made in `host`
// in parameter order (the strings' handles appended to `strings`, when
// given). The result slot starts as NULL, or NaN for a numeric result, so
// that a call that leaves it alone shows.
CallBlock make_block(BoundHost& host, const xop::ParamLayout& layout, const CallInputs& in,
                     std::vector<Handle>* strings = nullptr);

// Makes the parameters in `host` and calls `f`; linear_acf runs in the
// stack's folder, where its index dumps go. The result slot starts as
// NULL (or NaN for all_tif_corr) so a call that leaves it alone shows.
CallOutcome run_call(BoundHost& host, Function f, const CallInputs& in);

// A little-endian 16-bit TIFF stack of `frames` frames of width x height,
// sample i of frame f (from 0) being (f * 7 + i * 3) % 4096 + 100, built by
// tiff_builder.h's tiff_stack.
std::string small_tiff_stack(int width, int height, int frames);

// Number of file descriptors open in this process.
int open_fd_count();

}  // namespace testing_support
