// The plug-in shell: what every plug-in answers the host, the same in all of
// them except for function 0, the plug-in's analysis function.
//
// Declared functions (the plug-in's XOPF resource):
//   index 0  the analysis function, handed out by FUNCADDRS and called
//            directly by the host with a pointer to its ParamBlock;
//   index 1  `xstrcat1`, which gets no address and is reached through the
//            FUNCTION message.
//
// A plug-in's entry file supplies function 0 and defines the exported
// `main` in one line:
//
//     #include "core/xop/plugin_shell.h"
//     #include "meanframe/all_tif_corr.h"
//     STACKCORR_PLUGIN(all_tif_corr)
#pragma once

#include <cstdint>
#include <type_traits>

#include "core/xop/param_blocks.h"
#include "core/xop/plugin_export.h"
#include "core/xop/xop_record.h"

namespace xop {

// The address FUNCADDRS hands out for function 0. Defined once per plug-in,
// by STACKCORR_PLUGIN in its entry file.
XOPDirectFunction function0_address();

// What `main` does: binds the toolkit to the host's record, registers
// plugin_entry, and answers the loading with kErrOldIgor when the host is
// older than Igor Pro 2.0 (igorVersion < 200), else 0. The entry stays
// registered either way. Returns 0.
int32_t xop_main(IORecHandle ioRecHandle);

// The message routine: FUNCTION is answered by function_by_message,
// FUNCADDRS by function_address, every other message with 0.
void plugin_entry();

// FUNCADDRS: function0_address() for index 0, 0 for every other index (the
// host then uses the FUNCTION message).
intptr_t function_address();

// FUNCTION: xstrcat1 for index 1, with the ParamBlock pointer of item 1;
// kErrUnknownFunction for every other index.
int32_t function_by_message();

// Stores in p->result a new handle holding the bytes of p1 followed by those
// of p2 and disposes of both input handles. A NULL input handle (or a NULL
// block) gives kErrNoInputString and a NewHandle failure kNoMemory; neither
// disposes of anything nor touches the result slot.
int32_t xstrcat1(XstrcatParams* p);

// The directly callable form of an analysis function `int32_t f(Block*)`:
// the host calls every handed-out address as `int32_t (void*)`, and calling a
// function through a pointer of another type is undefined, so the address
// handed out is that of this adapter, which has exactly that type.
template <class Block>
Block* block_type_of(int32_t (*)(Block*));  // declared only, for decltype

template <auto F>
int32_t direct_entry(void* block) {
    using Block = std::remove_pointer_t<decltype(block_type_of(F))>;
    return F(static_cast<Block*>(block));
}

}  // namespace xop

// Defines the plug-in around its analysis function: function 0's address
// and the exported `main`. Used once, in the plug-in's entry file, at file
// scope.
#define STACKCORR_PLUGIN(function0)                                                     \
    XOPDirectFunction xop::function0_address() { return &xop::direct_entry<&function0>; } \
    STACKCORR_EXPORT_MAIN
