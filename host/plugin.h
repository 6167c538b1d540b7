// A loaded plug-in and the calls the host makes into it.
//
// Loading: the plug-in's XOPF and STR# resources are read from the file
// itself, then the file is loaded and its `main` looked up (dlopen with
// RTLD_NOW | RTLD_LOCAL, so that plug-ins never see each other's symbols, and
// dlsym; LoadLibrary and GetProcAddress on Windows: host/platform.h).
// `main` runs once per Host, through load_into.
//
// A call (call_function) runs as Igor runs one: the host builds the
// ParamBlock from the function's declaration, asks for the function's
// address with FUNCADDRS and calls it directly, or sends the FUNCTION
// message when the address is 0. Around the call the host keeps the handle
// ledger and holds the plug-in to the ownership rules:
//  * a successful call disposes of every input string handle; a failed call
//    disposes of none (the host then disposes of them itself, which is not
//    counted as a plug-in disposal);
//  * a successful string call hands over one live handle it made, through
//    the result slot; a failed call leaves the result slot untouched;
//  * no handle the call made is left behind, none is disposed of twice, and
//    no handle or wave is used that is not live.
// Every breach is reported as a fault in the call's outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/xop/xop_record.h"
#include "host/host_session.h"
#include "host/param_block.h"
#include "host/xop_resources.h"

namespace xophost {

struct LoadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Plugin {
public:
    // Throws LoadError when the file does not load, has no `main`, or its
    // resources are missing or malformed.
    explicit Plugin(const std::string& path);
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    const std::string& path() const { return path_; }
    const PluginDeclarations& declarations() const { return declarations_; }
    const std::vector<FunctionDecl>& functions() const { return declarations_.functions; }
    // The index of the declared function `name`, or -1.
    int find_function(std::string_view name) const;

    // Calls `main` with the host's record and returns its answer to the
    // loading (the record's result): 0, or the code the plug-in refuses with.
    int32_t load_into(Host& host);
    // `main`'s own return value from the last load_into.
    int32_t main_return() const { return main_return_; }

    // The FUNCADDRS message: the address of function `index`, or 0.
    intptr_t function_address(Host& host, int32_t index);
    // The FUNCTION message: the result code of function `index`.
    int32_t function_by_message(Host& host, int32_t index, void* block);
    // Any message; returns the record's result. Throws LoadError when the
    // plug-in has registered no message routine.
    intptr_t send(Host& host, int32_t message, std::initializer_list<intptr_t> items);

private:
    std::string path_;
    void* library_ = nullptr;
    XOPMainRoutine main_ = nullptr;
    PluginDeclarations declarations_;
    int32_t main_return_ = 0;
};

// A string parameter whose handle is NULL.
struct NullString {};

// One argument per declared parameter: a string (the host makes its
// handle), a number, a wave the host made, or a NULL string handle.
using Argument = std::variant<std::string, double, waveHndl, NullString>;

// The handles of one call.
struct CallLedger {
    int created_by_host = 0;     // input string handles
    int created_by_plugin = 0;   // NewHandle calls that returned a handle
    int disposed = 0;            // plug-in disposals of live handles
    int disposed_twice = 0;      // plug-in disposals of handles not live
    int invalid_uses = 0;        // uses of handles or waves that are not live
    int left_behind = 0;         // handles the call made and neither disposed of nor handed over
    int handed_over = 0;         // the result handle (0 or 1)
};

struct CallOutcome {
    int32_t code = 0;
    bool direct = false;                       // called through its address
    std::optional<std::string> result_string;  // a successful string call
    std::optional<double> result_number;       // a successful numeric call
    CallLedger ledger;
    std::vector<std::string> faults;           // breaches of the ownership rules
};

// Watches one call: made before the call with its block and the input
// string handles (by parameter number), finished with the call's code.
// finish() checks the rules above, takes the result handle over, releases
// what the call left, and leaves nothing of the call live in the host.
class CallAudit {
public:
    struct Input {
        int param;
        Handle handle;
    };
    CallAudit(Host& host, const FunctionDecl& decl, const ParamBlock& block, std::vector<Input> inputs);
    CallOutcome finish(int32_t code);

private:
    Host& host_;
    const FunctionDecl& decl_;
    const ParamBlock& block_;
    std::vector<Input> inputs_;
    HandleLedger before_;
    long mark_;
    std::vector<unsigned char> result_before_;
};

// Calls function `index` of a plug-in loaded into `host` with `args`.
// Throws std::invalid_argument when the arguments do not match the
// declaration (count or kinds).
CallOutcome call_function(Host& host, Plugin& plugin, int index, const std::vector<Argument>& args);

}  // namespace xophost
