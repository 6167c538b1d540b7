// xophost: loads a plug-in and calls one of its functions as Igor would.
//
//   xophost [--igor-version N] [--json] PLUGIN FUNCTION [ARG ...]
//   xophost --kernels
//   xophost --help | --version
//
// Standard output carries only what the plug-in prints; the host's own
// report goes to standard error. Exit status: 0 when the result code is 0
// and the call kept the ownership rules, 1 otherwise, 2 for a usage error.
//
// --kernels prints which variant of each numeric kernel the plug-ins run in
// this environment (kernels/dispatch.h: the processor and STACKCORR_KERNELS),
// one line a kernel, and on standard error why a forced variant was not
// taken.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/arguments.h"
#include "host/host_session.h"
#include "host/platform.h"
#include "host/plugin.h"
#include "host/result_texts.h"
#include "kernels/dispatch.h"

namespace {

using xophost::Argument;
using xophost::parse_number;
using xophost::UsageError;

// Kept apart from kHelp because it is also printed after every usage error, where the longer text
// would bury the message.
constexpr const char* kUsage =
    "usage: xophost [--igor-version N] [--json] PLUGIN FUNCTION [ARG ...]\n"
    "       xophost --kernels   (the kernel variants the plug-ins run; STACKCORR_KERNELS=plain|sse2|avx2|avx512 forces one)\n"
    "       xophost --help | --version\n"
    "  one ARG per declared parameter, parameter 1 first:\n"
    "    string  the text as it is\n"
    "    double  a decimal number (nan and inf accepted)\n"
    "    wave    f64:FILE or f32:FILE (one number a line), or inline f64:3,4.5,7;\n"
    "            f64: alone is a wave without points; typeN:... a wave of numeric type N\n";

// What --help adds to the usage: the options and where to read on.
constexpr const char* kHelp =
    "xophost loads an Igor Pro plug-in (XOP) built for this platform and calls one of its\n"
    "functions as Igor would, e.g.\n"
    "  xophost build/plugins/boxcorr.so tif_program stack.tif corr.bin trace.bin 1 400 50 2 16 6 f64:650 f64:650\n"
    "options:\n"
    "  --igor-version N  the Igor version the host reports to the plug-in (900: Igor Pro 9)\n"
    "  --json            also print the call's outcome as one JSON line on standard error\n"
    "  --kernels         print the kernel variant each numeric kernel runs here\n"
    "  --help            this text;  --version  the version\n"
    "standard output carries what the plug-in prints, standard error the host's report;\n"
    "exit status 0 when the call returned 0 and kept the host's rules on handles, 1 otherwise, 2 usage.\n"
    "docs/xophost.md tells more.\n";

#ifndef STACKCORR_VERSION
// A build may define the version itself; otherwise --version prints this word.
#define STACKCORR_VERSION "unknown"
#endif

// Filled by parse_options. The plug-in, function and arguments stay empty when help, version or
// kernels is set, since run() then needs none of them.
struct Options {
    int32_t igor_version = 900;  // Igor Pro 9
    bool json = false;
    bool kernels = false;
    bool help = false;
    bool version = false;
    std::string plugin;
    std::string function;
    std::vector<std::string> args;
};

// Options are recognised only ahead of PLUGIN; everything after FUNCTION goes to the function
// untouched. In `--json p.so f --json 3` the first --json is an option and the second is the
// function's first argument.
Options parse_options(int argc, char** argv) {
    Options o;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--json") {
            o.json = true;
        } else if (a == "--kernels") {
            o.kernels = true;
        } else if (a == "--help" || a == "-h") {
            // Help and version return at once, so nothing after them is checked: `--help --bogus`
            // prints the help, while `--bogus --help` is a usage error.
            o.help = true;
            return o;
        } else if (a == "--version") {
            o.version = true;
            return o;
        } else if (a == "--igor-version") {
            if (++i >= argc) throw UsageError("--igor-version needs a number");
            const std::optional<double> v = parse_number(argv[i]);
            // The range is tested on the double, because converting one that does not fit an
            // int32_t is undefined. NaN fails the first comparison, as it equals nothing, itself
            // included; an infinity equals its own truncation and is caught by the range.
            if (!v || *v != std::trunc(*v) || *v < INT32_MIN || *v > INT32_MAX)
                throw UsageError(std::string("--igor-version needs a whole number, not ") + argv[i]);
            o.igor_version = static_cast<int32_t>(*v);
        } else if (a == "--") {
            // The `--` itself is skipped, which allows a PLUGIN whose name begins with two dashes.
            ++i;
            break;
        } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
            throw UsageError("unknown option " + a);
        } else {
            // A word with a single dash, other than -h, also ends the options and is taken as
            // PLUGIN.
            break;
        }
    }
    if (o.kernels) {
        // Tested after the loop, so --json or --igor-version may stand on either side of
        // --kernels.
        if (i < argc) throw UsageError("--kernels takes no PLUGIN or FUNCTION");
        return o;
    }
    if (argc - i < 2) throw UsageError("PLUGIN and FUNCTION are needed");
    o.plugin = argv[i++];
    o.function = argv[i++];
    for (; i < argc; ++i) o.args.emplace_back(argv[i]);
    return o;
}

waveHndl make_wave(xophost::Host& host, const std::string& arg, int param) {
    xophost::WaveArgument w = xophost::parse_wave_argument(arg, param);
    // The wave is made in the host that later runs the call, and its handle is what the plug-in
    // receives.
    return host.new_wave(w.type, w.values);
}

// Converts the command line's texts by the declared types. The count is checked here although
// call_function checks it too, because here it becomes a usage error that lists the expected
// kinds, such as "string, double, wave".
std::vector<Argument> make_arguments(xophost::Host& host, const xophost::FunctionDecl& decl,
                                     const std::vector<std::string>& args) {
    if (args.size() != decl.param_types.size()) {
        std::string kinds;
        for (uint16_t t : decl.param_types) kinds += (kinds.empty() ? "" : ", ") + xophost::type_name(t);
        throw UsageError(decl.name + " takes " + std::to_string(decl.param_types.size()) + " argument(s) (" + kinds +
                         "), " + std::to_string(args.size()) + " given");
    }
    std::vector<Argument> out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const int param = static_cast<int>(i + 1);
        switch (decl.param_types[i]) {
            case xophost::kTypeString:
                // The text is taken as it is, so an empty argument gives an empty string; a NULL
                // string handle cannot be asked for from the command line.
                out.emplace_back(args[i]);
                break;
            case xophost::kTypeDouble: {
                const std::optional<double> v = parse_number(args[i]);
                if (!v) throw UsageError("parameter " + std::to_string(param) + " is a number, not " + args[i]);
                out.emplace_back(*v);
                break;
            }
            // Only waves get here, because parse_xopf refuses every parameter type but string,
            // double and wave.
            default:
                out.emplace_back(make_wave(host, args[i], param));
                break;
        }
    }
    return out;
}

std::string number_text(double v) {
    char buf[64];
    // 17 significant digits are enough to read the same double back; 0.1 is printed as
    // 0.10000000000000001.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// "created" adds both makers' handles. A successful string call with two string inputs that makes
// only its result shows created 3, disposed 2 and handed_over 1.
nlohmann::json ledger_json(const xophost::CallLedger& l) {
    return {{"created_by_host", l.created_by_host}, {"created_by_plugin", l.created_by_plugin},
            {"created", l.created_by_host + l.created_by_plugin}, {"disposed", l.disposed},
            {"disposed_twice", l.disposed_twice}, {"left_behind", l.left_behind},
            {"invalid_uses", l.invalid_uses}, {"handed_over", l.handed_over}};
}

void print_json(const nlohmann::json& j) {
    // A plug-in may return bytes that are not UTF-8. The library's default is to throw on them, so
    // they are replaced instead, and the report still comes out. The -1 keeps it on one line.
    std::fprintf(stderr, "%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

int print_kernels() {
    const xop::KernelChoice& choice = xop::kernel_choice();
    if (!choice.note.empty()) std::fprintf(stderr, "xophost: %s\n", choice.note.c_str());
    for (const xop::KernelServed& row : xop::kernels_served()) {
        std::printf("%-20s %s\n", row.kernel, row.variant.c_str());
    }
    return 0;
}

// Runs one command and returns the exit status. Usage errors and other failures leave as
// exceptions, which main() turns into status 2; status 1 is kept for what the plug-in itself did.
int run(const Options& o) {
    if (o.help) {
        std::printf("%s%s", kUsage, kHelp);
        return 0;
    }
    if (o.version) {
        std::printf("xophost (stackcorr) %s\n", STACKCORR_VERSION);
        return 0;
    }
    if (o.kernels) return print_kernels();
    // The optional lets the plug-in be built inside the try block and still outlive it, as Plugin
    // can be neither copied nor moved.
    std::optional<xophost::Plugin> plugin;
    try {
        plugin.emplace(o.plugin);
    } catch (const xophost::LoadError& e) {
        throw UsageError(std::string("the plug-in does not load: ") + e.what());
    }
    const int index = plugin->find_function(o.function);
    if (index < 0) {
        std::string names;
        for (const xophost::FunctionDecl& f : plugin->functions()) names += (names.empty() ? "" : ", ") + f.name;
        throw UsageError(o.plugin + " declares no function " + o.function + "; it declares: " + names);
    }
    const xophost::FunctionDecl& decl = plugin->functions()[static_cast<std::size_t>(index)];
    const std::vector<std::string>& messages = plugin->declarations().messages;

    // Declared after the plug-in, so it is destroyed first, while the library is still loaded.
    xophost::Host host(o.igor_version);
    // The arguments are converted before `main` runs, so a mistyped number ends as a usage error
    // without the plug-in being started.
    const std::vector<Argument> args = make_arguments(host, decl, o.args);

    const int32_t loaded = plugin->load_into(host);
    // Pushes out what the plug-in printed before the report is written, which keeps the two in
    // order when both streams go to one place.
    std::fflush(stdout);
    // A refusal is the plug-in's answer, not misuse, so it gives status 1 without the usage text.
    // No function is called after it.
    if (loaded != 0) {
        const std::string text = xophost::result_text(loaded, messages);
        std::fprintf(stderr, "xophost: %s refused to load: %d: %s\n", o.plugin.c_str(), static_cast<int>(loaded),
                     text.c_str());
        if (o.json) print_json({{"stage", "main"}, {"code", loaded}, {"text", text}, {"result", nullptr}});
        return 1;
    }

    const xophost::CallOutcome out = xophost::call_function(host, *plugin, index, args);
    std::fflush(stdout);

    const std::string text = xophost::result_text(out.code, messages);
    std::fprintf(stderr, "xophost: %s returned %d: %s\n", decl.name.c_str(), static_cast<int>(out.code),
                 text.c_str());
    // Stays null in the JSON when the call failed, or when a string call returned 0 without a
    // usable result handle.
    nlohmann::json result = nullptr;
    if (out.result_string) {
        std::fprintf(stderr, "xophost: result \"%s\"\n", out.result_string->c_str());
        result = *out.result_string;
    } else if (out.result_number) {
        const double v = *out.result_number;
        std::fprintf(stderr, "xophost: result %s\n", number_text(v).c_str());
        // JSON has no NaN or infinity, and the library would write null for them, as if there were
        // no result. They go out as text instead, so 2.5 is a number but an infinity is a string.
        if (std::isfinite(v)) {
            result = v;
        } else {
            result = number_text(v);
        }
    }
    const xophost::CallLedger& l = out.ledger;
    std::fprintf(stderr,
                 "xophost: handles: %d made by the host, %d by the plug-in, %d disposed of, %d disposed of twice, "
                 "%d left behind, %d invalid use(s), %d handed over\n",
                 l.created_by_host, l.created_by_plugin, l.disposed, l.disposed_twice, l.left_behind, l.invalid_uses,
                 l.handed_over);
    for (const std::string& f : out.faults) std::fprintf(stderr, "xophost: fault: %s\n", f.c_str());
    if (o.json) {
        print_json({{"stage", "call"},
                    {"function", decl.name},
                    {"called", out.direct ? "direct" : "message"},
                    {"code", out.code},
                    {"text", text},
                    {"result", result},
                    {"ledger", ledger_json(l)},
                    {"faults", out.faults}});
    }
    // A code of 0 is not enough: a call that returned 0 but left one handle behind exits with 1.
    return out.code == 0 && out.faults.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Done first, so that it holds for everything printed, the help text included.
    xophost::platform::binary_standard_output();
    try {
        return run(parse_options(argc, argv));
    } catch (const UsageError& e) {
        // Output still buffered goes out ahead of the error message. Only this handler repeats the
        // usage; other exceptions print their message alone, with the same status.
        std::fflush(stdout);
        std::fprintf(stderr, "xophost: %s\n%s", e.what(), kUsage);
        return 2;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "xophost: %s\n", e.what());
        return 2;
    }
}
