// The plug-in side of the host interface: the toolkit routines a plug-in calls.
//
// Every routine works on the I/O record handed to XOPInit (from `main`) and
// reaches the host only through that record's callbacks, so a plug-in has no
// link-time dependency on any host. The state kept here is exactly the
// record and `igorVersion`; nothing else survives between calls.
#pragma once

#include <cstdint>

#include "core/xop/xop_record.h"

namespace xop {

// Host version x 100, set by XOPInit.
extern int32_t igorVersion;

// Binds the toolkit to the host's I/O record. Called first thing in `main`.
void XOPInit(IORecHandle ioRecHandle);
// Registers the plug-in's message routine.
void SetXOPEntry(XOPEntryRoutine entry);
// Answers the current message (or the loading, when called from `main`).
void SetXOPResult(intptr_t result);
// The current message code.
int32_t GetXOPMessage();
// Item `n` of the current message, 0 when there is no such item.
intptr_t GetXOPItem(int32_t n);

// Host memory manager.
Handle NewHandle(int32_t size);
int32_t GetHandleSize(Handle h);
void DisposeHandle(Handle h);

// Copies the first min(size of h, maxChars) bytes of h into buf and appends
// a NUL; buf must hold maxChars + 1 bytes. Returns 0.
int GetCStringFromHandle(Handle h, char* buf, int32_t maxChars);

// Waves.
int32_t WavePoints(waveHndl w);
int32_t WaveType(waveHndl w);
void* WaveData(waveHndl w);

}  // namespace xop
