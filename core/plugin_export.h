// The one platform seam of a plug-in: how its `main` becomes the library's
// only export.
//
// C++ reserves the name `main` for the program's own entry point, so the
// function is defined under another name, `xop_plugin_main`, and exported
// as `main`:
//  * ELF (Linux): an assembler label gives the symbol its name; the plug-in's
//    version script (cmake/plugin_exports.map) keeps it the only global.
//  * Windows (32-bit mingw): the module-definition file exports
//    main=xop_plugin_main.
#pragma once

#include <cstdint>

#include "core/xop_record.h"

#if defined(_WIN32)
#define STACKCORR_MAIN_SYMBOL
#else
#define STACKCORR_MAIN_SYMBOL __asm__("main") __attribute__((visibility("default")))
#endif

// Defines the exported `main` of a plug-in; used by STACKCORR_PLUGIN.
#define STACKCORR_EXPORT_MAIN                                                             \
    extern "C" int32_t xop_plugin_main(IORecHandle ioRecHandle) STACKCORR_MAIN_SYMBOL;   \
    extern "C" int32_t xop_plugin_main(IORecHandle ioRecHandle) { return xop::xop_main(ioRecHandle); }
