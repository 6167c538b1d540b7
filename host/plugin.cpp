/*
 * Loads a plug-in, sends it messages through the host's record, and checks what one function call
 * did with its handles. call_function turns the arguments into a parameter block, lets a CallAudit
 * take its snapshot, calls the function by address or by message, and hands the code to finish().
 * Messages need an earlier load_into with the same Host, since send() takes the entry routine from
 * that host's record.
 */
#include "host/plugin.h"

#include "host/platform.h"

#include <string>

namespace xophost {

Plugin::Plugin(const std::string& path) : path_(path) {
    try {
        // The declarations are read before the library is opened, so a file with missing or
        // malformed resources is refused before its code is loaded. ResourceError becomes
        // LoadError, which leaves callers one type to catch.
        declarations_ = read_plugin_declarations(path);
    } catch (const ResourceError& e) {
        throw LoadError(e.what());
    }
    std::string why;
    library_ = platform::open_library(path, why);
    if (library_ == nullptr) throw LoadError(path + ": " + why);
    main_ = platform::find_main(library_);
    if (main_ == nullptr) {
        // A constructor that throws never gets its destructor run, so the library has to be closed
        // by hand here.
        platform::close_library(library_);
        throw LoadError(path + ": exports no main");
    }
}

Plugin::~Plugin() { platform::close_library(library_); }

// Returns the position in the XOPF list, which is also the index sent with the messages. If a name
// is declared twice, the first one wins.
int Plugin::find_function(std::string_view name) const {
    for (std::size_t i = 0; i < functions().size(); ++i) {
        if (functions()[i].name == name) return static_cast<int>(i);
    }
    return -1;
}

int32_t Plugin::load_into(Host& host) {
    XOPRecord& r = host.record();
    // Clearing the record keeps the answer and entry routine of an earlier load from passing for
    // this one's. A `main` that sets no result therefore counts as having accepted.
    r.message = 0;
    r.numItems = 0;
    for (intptr_t& item : r.items) item = 0;
    r.result = 0;
    r.entry = nullptr;
    main_return_ = main_(host.record_handle());
    return static_cast<int32_t>(r.result);
}

intptr_t Plugin::send(Host& host, int32_t message, std::initializer_list<intptr_t> items) {
    XOPEntryRoutine entry = host.record().entry;
    if (entry == nullptr) throw LoadError(path_ + ": registered no message routine");
    // The entry routine takes no arguments and returns nothing: message and items have to be in
    // the record before it runs, and the answer is read from there afterwards.
    host.begin_message(message, items);
    entry();
    return host.record().result;
}

intptr_t Plugin::function_address(Host& host, int32_t index) { return send(host, XOP_MSG_FUNCADDRS, {index}); }

int32_t Plugin::function_by_message(Host& host, int32_t index, void* block) {
    return static_cast<int32_t>(send(host, XOP_MSG_FUNCTION, {index, reinterpret_cast<intptr_t>(block)}));
}

// The ledger, the handle mark and the result slot's bytes are copied here as the "before" state,
// so construct this ahead of any message belonging to the call. Host, declaration and block are
// held by reference and must outlive the audit.
CallAudit::CallAudit(Host& host, const FunctionDecl& decl, const ParamBlock& block, std::vector<Input> inputs)
    : host_(host),
      decl_(decl),
      block_(block),
      inputs_(std::move(inputs)),
      before_(host.ledger()),
      mark_(host.handle_mark()),
      result_before_(block.result_bytes()) {}

CallOutcome CallAudit::finish(int32_t code) {
    CallOutcome out;
    out.code = code;
    const HandleLedger& now = host_.ledger();
    CallLedger& l = out.ledger;
    l.created_by_host = static_cast<int>(inputs_.size());
    // The host's counters run on from call to call, so only the difference belongs to this one: 5
    // before and 7 now means 2 new handles.
    l.created_by_plugin = now.created_by_plugin - before_.created_by_plugin;
    l.disposed = now.disposed - before_.disposed;
    l.disposed_twice = now.disposed_twice - before_.disposed_twice;
    l.invalid_uses = now.invalid_uses - before_.invalid_uses;
    const bool ok = code == 0;

    for (const Input& in : inputs_) {
        const bool live = host_.is_live(in.handle);
        const std::string which = "string parameter " + std::to_string(in.param);
        if (ok && live) out.faults.push_back(which + " was not disposed of by the successful call");
        if (!ok && !live) out.faults.push_back(which + " was disposed of by the failed call");
        if (live) host_.take_over(in.handle);  // the host's to release now
    }

    if (ok && decl_.result_type == kTypeString) {
        // An empty slot and an unsuitable handle are separate faults. Handing back an input string
        // fails too, because that handle was made before the mark.
        Handle r = block_.result_handle();
        if (r == nullptr) {
            out.faults.push_back("the successful call left the result slot empty");
        } else if (host_.is_live_plugin_handle_since(r, mark_)) {
            // The bytes are copied out first, since the handle is the host's to release after
            // take_over. Taking it over before the scan below also keeps it from counting as left
            // behind.
            out.result_string = host_.handle_bytes(r);
            host_.take_over(r);
            l.handed_over = 1;
        } else {
            out.faults.push_back("the result slot does not hold a live handle made by the call");
        }
    } else if (ok) {
        out.result_number = block_.result_double();
    } else if (block_.result_bytes() != result_before_) {
        out.faults.push_back("the failed call wrote the result slot");
    }

    for (Handle h : host_.live_plugin_handles_since(mark_)) {
        ++l.left_behind;
        host_.take_over(h);
    }
    if (l.left_behind > 0) out.faults.push_back(std::to_string(l.left_behind) + " handle(s) left behind");
    if (l.disposed_twice > 0) out.faults.push_back(std::to_string(l.disposed_twice) + " handle(s) disposed of twice");
    if (l.invalid_uses > 0)
        out.faults.push_back(std::to_string(l.invalid_uses) + " use(s) of a handle or wave that is not live");
    return out;
}

CallOutcome call_function(Host& host, Plugin& plugin, int index, const std::vector<Argument>& args) {
    if (index < 0 || static_cast<std::size_t>(index) >= plugin.functions().size())
        throw std::invalid_argument("no function " + std::to_string(index));
    const FunctionDecl& decl = plugin.functions()[static_cast<std::size_t>(index)];
    if (args.size() != decl.param_types.size())
        throw std::invalid_argument(decl.name + " takes " + std::to_string(decl.param_types.size()) +
                                    " arguments, not " + std::to_string(args.size()));
    ParamBlock block(decl);
    std::vector<CallAudit::Input> inputs;
    // Parameters count from 1 and arguments from 0, so parameter 3 takes args[2].
    for (int n = 1; n <= block.param_count(); ++n) {
        const Argument& a = args[static_cast<std::size_t>(n - 1)];
        const uint16_t type = block.param_type(n);
        if (type == kTypeString && std::holds_alternative<std::string>(a)) {
            Handle h = host.new_string(std::get<std::string>(a));
            block.set_string(n, h);
            // Only strings made here are audited as inputs; NULL strings and waves have no entry.
            inputs.push_back({n, h});
        } else if (type == kTypeString && std::holds_alternative<NullString>(a)) {
            block.set_string(n, nullptr);
        } else if (type == kTypeDouble && std::holds_alternative<double>(a)) {
            block.set_double(n, std::get<double>(a));
        } else if (type == kTypeWave && std::holds_alternative<waveHndl>(a)) {
            block.set_wave(n, std::get<waveHndl>(a));
        } else {
            // No audit exists yet to release the strings already made. If argument 3 is of the
            // wrong kind after two strings, both are given up here before the throw.
            for (const CallAudit::Input& in : inputs) host.take_over(in.handle);
            throw std::invalid_argument(decl.name + ": argument " + std::to_string(n) + " is not a " +
                                        type_name(type));
        }
    }

    // The audit starts after the input strings exist and before FUNCADDRS is sent, so handles made
    // while answering that message count as the call's.
    CallAudit audit(host, decl, block, std::move(inputs));
    const intptr_t address = plugin.function_address(host, index);
    int32_t code = 0;
    if (address != 0) {
        code = reinterpret_cast<XOPDirectFunction>(address)(block.data());
    } else {
        code = plugin.function_by_message(host, index, block.data());
    }
    CallOutcome out = audit.finish(code);
    out.direct = address != 0;
    return out;
}

}  // namespace xophost
