/*
 * Gives plug-in code plain functions over the host's I/O record. XOPInit stores the record handle
 * in one file-wide pointer, and the other routines follow it without a check, so XOPInit has to
 * run first. Memory and wave requests go through the record's callback table, with the record's
 * host pointer passed as the first argument.
 */
#include "core/xop/xop_toolkit.h"

#include <cstring>

namespace xop {

int32_t igorVersion = 0;

namespace {

IORecHandle g_record = nullptr;

XOPRecord& record() { return **g_record; }

}  // namespace

void XOPInit(IORecHandle ioRecHandle) {
    g_record = ioRecHandle;
    igorVersion = record().igorVersion;
}

void SetXOPEntry(XOPEntryRoutine entry) { record().entry = entry; }

void SetXOPResult(intptr_t result) { record().result = result; }

int32_t GetXOPMessage() { return record().message; }

intptr_t GetXOPItem(int32_t n) {
    const XOPRecord& r = record();
    if (n < 0 || n >= r.numItems || n >= XOP_MAX_ITEMS) return 0;
    return r.items[n];
}

Handle NewHandle(int32_t size) {
    return record().callbacks->new_handle(record().host, size);
}

int32_t GetHandleSize(Handle h) {
    return record().callbacks->get_handle_size(record().host, h);
}

void DisposeHandle(Handle h) { record().callbacks->dispose_handle(record().host, h); }

int GetCStringFromHandle(Handle h, char* buf, int32_t maxChars) {
    int32_t size = GetHandleSize(h);
    // With a 10-byte handle and maxChars 4, n is 4 and the NUL lands in buf[4], the fifth byte.
    int32_t n = size < maxChars ? size : maxChars;
    if (n < 0) n = 0;
    if (n > 0) std::memcpy(buf, *h, static_cast<size_t>(n));
    buf[n] = '\0';
    return 0;
}

int32_t WavePoints(waveHndl w) { return record().callbacks->wave_points(record().host, w); }

int32_t WaveType(waveHndl w) { return record().callbacks->wave_type(record().host, w); }

void* WaveData(waveHndl w) { return record().callbacks->wave_data(record().host, w); }

}  // namespace xop
