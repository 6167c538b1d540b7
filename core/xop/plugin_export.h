// The one platform seam of a plug-in: how its `main` becomes the library's
// only export.
//
// C++ reserves the name `main` for the program's own entry point, so the
// function is defined under another name, `xop_plugin_main`, and exported
// as `main`:
//  * ELF (Linux): an assembler label gives the symbol its name; the plug-in's
//    version script (cmake/plugin_exports.map) keeps it the only global.
//  * Windows (32-bit and 64-bit mingw): the module-definition file exports
//    main=xop_plugin_main.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/xop/xop_record.h"

// The I/O record `main` receives: four 32-bit fields, then pointer-sized
// items, result and pointers, 4 bytes each in a 32-bit plug-in and 8 in a
// 64-bit one.
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(XOPRecord, items) == 16 && offsetof(XOPRecord, result) == 32);
static_assert(offsetof(XOPRecord, entry) == 36 && offsetof(XOPRecord, host) == 40);
static_assert(offsetof(XOPRecord, callbacks) == 44 && sizeof(XOPRecord) == 48);
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
static_assert(offsetof(XOPRecord, items) == 16 && offsetof(XOPRecord, result) == 48);
static_assert(offsetof(XOPRecord, entry) == 56 && offsetof(XOPRecord, host) == 64);
static_assert(offsetof(XOPRecord, callbacks) == 72 && sizeof(XOPRecord) == 80);
#endif

#if defined(_WIN32)
#define STACKCORR_MAIN_SYMBOL
#else
#define STACKCORR_MAIN_SYMBOL __asm__("main") __attribute__((visibility("default")))
#endif

// Defines the exported `main` of a plug-in; used by STACKCORR_PLUGIN.
#define STACKCORR_EXPORT_MAIN                                                             \
    extern "C" int32_t xop_plugin_main(IORecHandle ioRecHandle) STACKCORR_MAIN_SYMBOL;   \
    extern "C" int32_t xop_plugin_main(IORecHandle ioRecHandle) { return xop::xop_main(ioRecHandle); }
