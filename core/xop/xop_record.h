// The I/O record: the whole protocol between a host and a plug-in.
//
// A plug-in is a shared library that exports one C function, `main`, taking
// an IORecHandle. The host fills an XOPRecord, calls `main` once, and from
// then on talks to the plug-in only through this record:
//
//  * Loading. The host sets `igorVersion` (host version x 100), `host` and
//    `callbacks`, clears everything else and calls `main`. The plug-in
//    registers its message routine in `entry` (SetXOPEntry) and answers in
//    `result` (SetXOPResult): 0, or a code when it refuses to run.
//  * Messages. The host sets `message`, `items[0..numItems)` and clears
//    `result`, then calls `entry`. The plug-in answers in `result`.
//      FUNCADDRS (15): items[0] = function index. result = the address of a
//                      directly callable function, or 0.
//      FUNCTION  (14): items[0] = function index, items[1] = pointer to the
//                      function's ParamBlock. result = the result code.
//  * Direct calls. A function whose address the plug-in handed out is called
//    as `int32_t fn(void* paramBlock)`; its return value is the result code.
//  * Memory. Everything the plug-in receives from or gives to the host goes
//    through the callbacks: handles (resizable blocks that the host owns and
//    tracks; a Handle points at its data pointer, and the host keeps the
//    size) and waves (numeric arrays that stay the host's and are only read).
//
// The record is plain C so that host and plug-in may be built by different
// compilers; nothing in it depends on the host's implementation.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A handle points at its data pointer: (*h)[0 .. size) is the block.
typedef char** Handle;

// A wave is opaque to the plug-in; WavePoints, WaveType and WaveData read it.
typedef struct XOPWave* waveHndl;

enum {
    XOP_RECORD_VERSION = 1,
    XOP_MAX_ITEMS = 4,

    // Message codes.
    XOP_MSG_FUNCTION = 14,
    XOP_MSG_FUNCADDRS = 15,

    // Wave numeric types.
    XOP_WAVE_FLOAT32 = 2,
    XOP_WAVE_FLOAT64 = 4,
};

typedef void (*XOPEntryRoutine)(void);

// Host services. `host` is the record's own `host` pointer, passed back
// unchanged, so one process may host several records at once.
typedef struct XOPHostCallbacks {
    // A new handle of `size` bytes (contents unspecified), or NULL when the
    // host has no memory. The caller owns it until it disposes of it or hands
    // it to the host (a result slot).
    Handle (*new_handle)(void* host, int32_t size);
    // The size in bytes of a live handle.
    int32_t (*get_handle_size)(void* host, Handle h);
    // Releases a live handle. The host records a second disposal of the same
    // handle as a fault of the plug-in.
    void (*dispose_handle)(void* host, Handle h);
    // Number of points of a wave.
    int32_t (*wave_points)(void* host, waveHndl w);
    // Numeric type of a wave: XOP_WAVE_FLOAT32 or XOP_WAVE_FLOAT64.
    int32_t (*wave_type)(void* host, waveHndl w);
    // The wave's first value; the values follow contiguously.
    void* (*wave_data)(void* host, waveHndl w);
} XOPHostCallbacks;

typedef struct XOPRecord {
    int32_t recordVersion;  // XOP_RECORD_VERSION
    int32_t igorVersion;    // host version x 100
    int32_t message;        // current message code
    int32_t numItems;       // number of valid items
    intptr_t items[XOP_MAX_ITEMS];
    intptr_t result;        // answer to the current message
    XOPEntryRoutine entry;  // set by the plug-in with SetXOPEntry
    void* host;             // host's context for the callbacks
    const XOPHostCallbacks* callbacks;
} XOPRecord;

typedef XOPRecord** IORecHandle;

// The exported entry point of every plug-in.
typedef int32_t (*XOPMainRoutine)(IORecHandle ioRecHandle);

// A directly callable external function.
typedef int32_t (*XOPDirectFunction)(void* paramBlock);

#ifdef __cplusplus
}
#endif
