// The host side of the I/O record: one Host owns a record, the handles and
// waves it lends to a plug-in, and a ledger of every handle's life, so that a
// test can see exactly which handles a call created, disposed of, disposed of
// twice or left behind.
//
// The host is strict: a plug-in that disposes of a handle twice, or asks the
// size of a handle that is not live, is recorded as a fault rather than
// tolerated.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/xop/xop_record.h"

namespace xophost {

// Who made a handle.
enum class HandleOrigin { host, plugin };

struct HandleLedger {
    int created_by_plugin = 0;   // NewHandle calls that returned a handle
    int created_by_host = 0;     // string parameters the host made
    int disposed = 0;            // DisposeHandle calls on live handles
    int disposed_twice = 0;      // DisposeHandle calls on handles no longer live
    int invalid_uses = 0;        // size queries or waves that are not live or not known
    int new_handle_failures = 0; // NewHandle calls refused (failure injection)
};

class Host {
public:
    explicit Host(int32_t igor_version = 900);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    IORecHandle record_handle() { return &record_ptr_; }
    XOPRecord& record() { return record_; }

    // Prepares the record for a message with the given items.
    void begin_message(int32_t message, std::initializer_list<intptr_t> items);

    // Handles made by the host (string parameters).
    Handle new_string(std::string_view text);
    // The bytes of a live handle.
    std::string handle_bytes(Handle h) const;
    bool is_live(Handle h) const;
    // Takes a handle back from the plug-in (the result slot), or releases a
    // handle of the host's own that the plug-in was not to dispose of: it
    // leaves the ledger's live set without counting as a plug-in disposal.
    void take_over(Handle h);
    // Live handles, in creation order.
    std::vector<Handle> live_handles() const;

    // A mark in the sequence of handles: every handle made after it compares
    // at or above it, so a call can tell the handles made during it.
    long handle_mark() const { return next_serial_; }
    // Live handles made by the plug-in since `mark`, in creation order.
    std::vector<Handle> live_plugin_handles_since(long mark) const;
    // Whether `h` is a live handle made by the plug-in since `mark`.
    bool is_live_plugin_handle_since(Handle h, long mark) const;

    // Waves made by the host; they stay the host's.
    waveHndl new_wave(int32_t type, const std::vector<double>& values);

    const HandleLedger& ledger() const { return ledger_; }

    // Makes the next `count` NewHandle calls, starting after `skip` calls that
    // succeed, fail; a negative skip turns injection off.
    void fail_new_handle(int skip, int count = 1);
    int new_handle_calls() const { return new_handle_calls_; }

    // Callbacks (public so that the C table can reach them).
    Handle cb_new_handle(int32_t size);
    int32_t cb_get_handle_size(Handle h);
    void cb_dispose_handle(Handle h);
    int32_t cb_wave_points(waveHndl w);
    int32_t cb_wave_type(waveHndl w);
    void* cb_wave_data(waveHndl w);

private:
    struct Block {
        std::unique_ptr<char[]> data;
        int32_t size = 0;
        HandleOrigin origin = HandleOrigin::host;
        long serial = 0;
        bool live = true;
    };
    struct Wave;

    Handle make_handle(int32_t size, HandleOrigin origin);
    Block* find_live(Handle h);
    const Block* find_live(Handle h) const;
    Wave* find_wave(waveHndl w);

    XOPRecord record_{};
    XOPRecord* record_ptr_ = &record_;
    XOPHostCallbacks callbacks_{};
    // Handle slots are kept until the host goes, so a disposed handle's
    // address is never reused and a second disposal is always recognised.
    std::map<Handle, Block> blocks_;
    std::vector<std::unique_ptr<char*>> slots_;
    std::vector<std::unique_ptr<Wave>> waves_;
    HandleLedger ledger_;
    long next_serial_ = 0;
    int new_handle_calls_ = 0;
    int fail_skip_ = -1;
    int fail_count_ = 0;
};

}  // namespace xophost
