/*
 * Answers the host's messages for a plug-in. Loading registers plugin_entry, which then sends each
 * message to its handler and passes the handler's value back through SetXOPResult. The direct
 * address covers index 0 only, so xstrcat1 is reached by message, with its block in item 1.
 */
#include "core/xop/plugin_shell.h"

#include "core/report/refusal.h"
#include "core/report/result_codes.h"
#include "core/xop/marshalling.h"
#include "core/xop/xop_toolkit.h"

namespace xop {

int32_t xop_main(IORecHandle ioRecHandle) {
    XOPInit(ioRecHandle);
    SetXOPEntry(plugin_entry);
    SetXOPResult(igorVersion < 200 ? kErrOldIgor : kOk);
    return 0;
}

void plugin_entry() {
    intptr_t result = 0;
    switch (GetXOPMessage()) {
        case XOP_MSG_FUNCTION:
            result = function_by_message();
            break;
        case XOP_MSG_FUNCADDRS:
            result = function_address();
            break;
        default:
            break;
    }
    SetXOPResult(result);
}

intptr_t function_address() {
    if (GetXOPItem(0) != 0) return 0;
    return reinterpret_cast<intptr_t>(function0_address());
}

int32_t function_by_message() {
    const intptr_t index = GetXOPItem(0);
    if (index == 1) return xstrcat1(reinterpret_cast<XstrcatParams*>(GetXOPItem(1)));
    return kErrUnknownFunction;
}

int32_t xstrcat1(XstrcatParams* p) {
    if (p == nullptr) return refuse(kErrNoInputString, "xstrcat1 was called without its parameters");
    // This comes before the join, which reads the size of both handles unchecked. Returning here,
    // outside run_string_call, leaves inputs and result slot untouched.
    if (int32_t code = check_string_params({p->p1, p->p2}); code != kOk) return code;
    return run_string_call({p->p1, p->p2}, p->result,
                           [p](Handle& joined) { return build_result_string({p->p1, p->p2}, joined); });
}

}  // namespace xop
