/*
 * Checks the tables that describe the analysis functions, without running an analysis. One test
 * walks the functions and compares each table found with what the test support code states for
 * that function: name, layout and deliverable. The other copies a good table, spoils the copy and
 * expects well_formed to turn from true to false. Nothing carries over from one case to the next.
 */
#include "core/call/call_table.h"

#include <gtest/gtest.h>

#include "boxcorr/tif_program.h"
#include "boxcorr/tif_program_s.h"
#include "lagcorr/linear_acf.h"
#include "lagcorr/linear_acf_random.h"
#include "tests/support/analysis_calls.h"

using namespace xop;

// Each table belongs to the function it is filed under, the one its
// plug-in declares (resources/xop_resources.json), and the layout the block
// is built from is the table's.
TEST(CallTable, EveryTableNamesItsDeclaredFunction) {
    for (testing_support::Function f : testing_support::all_functions()) {
        const CallTable* t = testing_support::function_table(f);
        if (t == nullptr) continue;  // all_tif_corr: a layout, no table
        EXPECT_STREQ(t->name, testing_support::function_name(f));
        // Compares addresses, not contents: a separate layout with equal values would fail here.
        EXPECT_EQ(&t->params, &testing_support::function_layout(f));
        EXPECT_STREQ(deliverable_name(t->deliverable), testing_support::deliverable_of(f));
    }
}

// A table the road cannot read is refused when it is written: each case
// breaks one rule of well_formed in an otherwise good table.
TEST(CallTable, TablesTheRoadCannotReadAreRefused) {
    struct Case {
        const char* what;
        const CallTable& base;
        // A plain function pointer, so the lambdas below capture nothing and can work only on the
        // table handed to them.
        void (*change)(CallTable&);
    };
    const Case cases[] = {
        {"a role twice", kLinearAcf, [](CallTable& t) { t.params.roles[1] = Role::stack; }},
        {"a path parameter that is no output", kLinearAcf,
         [](CallTable& t) { t.outputs = {{Role::trace, Created::before_stack_read}}; }},
        {"an output without its parameter", kLinearAcf,
         [](CallTable& t) {
             t.outputs = {{Role::trace, Created::before_stack_read},
                          {Role::correlation, Created::after_window_alloc},
                          {Role::error, Created::after_window_alloc}};
         }},
        {"the stack as an output", kLinearAcf,
         [](CallTable& t) {
             // The stack, unlike the error file in the case before, has a parameter in this table,
             // so a missing parameter can't be what gets it refused.
             t.outputs = {{Role::trace, Created::before_stack_read},
                          {Role::correlation, Created::after_window_alloc},
                          {Role::stack, Created::after_window_alloc}};
         }},
        {"no trace file", kTifProgram,
         [](CallTable& t) {
             t.params = {ResultType::string,
                         {Role::stack, Role::correlation, Role::first, Role::last, Role::background, Role::side,
                          Role::m, Role::L, Role::wave1, Role::wave2}};
             // The trace leaves the outputs along with the parameters; left here, it would be an
             // output without its parameter, which is another case's rule.
             t.outputs = {{Role::correlation, Created::after_window_alloc}};
         }},
        {"an error file without its records", kTifProgramS,
         [](CallTable& t) { t.correlator = Correlator::multi_tau_exact; }},
        {"error records without their file", kTifProgram,
         [](CallTable& t) { t.correlator = Correlator::multi_tau_error; }},
        {"no background", kLinearAcf, [](CallTable& t) { t.params.roles[5] = Role::unused; }},
        {"boxes without a side", kLinearAcfRandom, [](CallTable& t) { t.pairs = Pairs::boxes; }},
        {"a multi-tau correlator without m", kLinearAcf,
         [](CallTable& t) { t.correlator = Correlator::multi_tau_exact; }},
        {"at least one of a wave", kLinearAcf,
         [](CallTable& t) { t.checks = {{.kind = Check::at_least_one, .role = Role::wave1, .what = "w"}}; }},
        {"at least one without its words", kLinearAcf,
         [](CallTable& t) { t.checks = {{.kind = Check::at_least_one, .role = Role::L}}; }},
        {"the pixels of a number", kLinearAcf,
         [](CallTable& t) { t.checks = {{.kind = Check::pixels, .role = Role::L}}; }},
        {"a check of a role the table lacks", kLinearAcfRandom,
         [](CallTable& t) {
             // Code and words are both filled in, which leaves the role as the only thing to
             // refuse.
             t.checks = {{.kind = Check::at_least_one, .role = Role::m, .code = kLagCountInvalid, .what = "m"}};
         }},
        {"a dump of a number", kLinearAcf, [](CallTable& t) { t.dumps = {{Role::L, "l.txt"}}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CallTable t = c.base;
        // A base that is already refused would let the case pass whatever its change does, so the
        // test stops here.
        ASSERT_TRUE(well_formed(t));
        c.change(t);
        // The answer is only yes or no and doesn't tell which rule refused the table, so a new
        // case should break a single one.
        EXPECT_FALSE(well_formed(t));
    }
}
