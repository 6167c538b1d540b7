/*
 * Plays the host for a plug-in in the same process: it fills the I/O record, lends out handles and
 * waves, and counts what happens to them. The C callbacks turn the record's host pointer back into
 * a Host and forward to the cb_ methods. Each handle is the address of a heap slot holding a data
 * pointer, and blocks_ maps that address to its Block. Releasing a handle frees the bytes and
 * clears the live flag but keeps slot and Block, and the later checks rely on that flag.
 */
#include "host/host_session.h"

#include <algorithm>
#include <cstring>

namespace xophost {

struct Host::Wave {
    int32_t type = XOP_WAVE_FLOAT64;
    std::vector<float> f32;
    std::vector<double> f64;
};

namespace {

Host& host_of(void* h) { return *static_cast<Host*>(h); }

Handle c_new_handle(void* h, int32_t size) { return host_of(h).cb_new_handle(size); }
int32_t c_get_handle_size(void* h, Handle x) { return host_of(h).cb_get_handle_size(x); }
void c_dispose_handle(void* h, Handle x) { host_of(h).cb_dispose_handle(x); }
int32_t c_wave_points(void* h, waveHndl w) { return host_of(h).cb_wave_points(w); }
int32_t c_wave_type(void* h, waveHndl w) { return host_of(h).cb_wave_type(w); }
void* c_wave_data(void* h, waveHndl w) { return host_of(h).cb_wave_data(w); }

}  // namespace

Host::Host(int32_t igor_version) {
    // The initializers follow the field order of XOPHostCallbacks. wave_points and wave_type share
    // a signature, so swapping them would still compile.
    callbacks_ = {c_new_handle, c_get_handle_size, c_dispose_handle, c_wave_points, c_wave_type, c_wave_data};
    record_.recordVersion = XOP_RECORD_VERSION;
    record_.igorVersion = igor_version;
    record_.host = this;
    record_.callbacks = &callbacks_;
}

Host::~Host() = default;

void Host::begin_message(int32_t message, std::initializer_list<intptr_t> items) {
    record_.message = message;
    record_.numItems = 0;
    std::fill(std::begin(record_.items), std::end(record_.items), 0);
    for (intptr_t item : items) {
        // Items past XOP_MAX_ITEMS are dropped, and unused places stay 0 from the fill above.
        if (record_.numItems < XOP_MAX_ITEMS) record_.items[record_.numItems++] = item;
    }
    record_.result = 0;
}

Handle Host::make_handle(int32_t size, HandleOrigin origin) {
    // The slot has its own heap allocation, so its address, which is the Handle, does not change
    // when slots_ grows.
    auto slot = std::make_unique<char*>(nullptr);
    Block b;
    b.size = size;
    // make_unique zeroes the array, so the extra byte is a NUL behind the block that b.size does
    // not count.
    b.data = std::make_unique<char[]>(static_cast<std::size_t>(size) + 1);
    b.origin = origin;
    b.serial = next_serial_++;
    *slot = b.data.get();
    Handle h = slot.get();
    slots_.push_back(std::move(slot));
    blocks_.emplace(h, std::move(b));
    return h;
}

Handle Host::new_string(std::string_view text) {
    Handle h = make_handle(static_cast<int32_t>(text.size()), HandleOrigin::host);
    if (!text.empty()) std::memcpy(*h, text.data(), text.size());
    ++ledger_.created_by_host;
    return h;
}

Host::Block* Host::find_live(Handle h) {
    auto it = blocks_.find(h);
    return it != blocks_.end() && it->second.live ? &it->second : nullptr;
}

const Host::Block* Host::find_live(Handle h) const {
    auto it = blocks_.find(h);
    return it != blocks_.end() && it->second.live ? &it->second : nullptr;
}

std::string Host::handle_bytes(Handle h) const {
    const Block* b = find_live(h);
    if (b == nullptr) return {};
    return std::string(*h, static_cast<std::size_t>(b->size));
}

bool Host::is_live(Handle h) const { return find_live(h) != nullptr; }

// Leaves the ledger untouched and ignores a handle that is not live. If the plug-in disposes of
// the handle afterwards, that counts in disposed_twice.
void Host::take_over(Handle h) {
    Block* b = find_live(h);
    if (b == nullptr) return;
    b->live = false;
    b->data.reset();
}

std::vector<Handle> Host::live_handles() const {
    // blocks_ is ordered by slot address, so the serials are collected and sorted to get creation
    // order.
    std::vector<std::pair<long, Handle>> live;
    for (const auto& [h, b] : blocks_) {
        if (b.live) live.emplace_back(b.serial, h);
    }
    std::sort(live.begin(), live.end());
    std::vector<Handle> out;
    for (const auto& [serial, h] : live) out.push_back(h);
    return out;
}

std::vector<Handle> Host::live_plugin_handles_since(long mark) const {
    std::vector<Handle> out;
    for (Handle h : live_handles()) {
        if (is_live_plugin_handle_since(h, mark)) out.push_back(h);
    }
    return out;
}

// Host and plug-in handles share one run of serials, and a mark is the serial the next handle will
// get, hence >=. After a mark of 5, the first new handle has serial 5 and belongs to the call.
bool Host::is_live_plugin_handle_since(Handle h, long mark) const {
    const Block* b = find_live(h);
    return b != nullptr && b->origin == HandleOrigin::plugin && b->serial >= mark;
}

waveHndl Host::new_wave(int32_t type, const std::vector<double>& values) {
    auto w = std::make_unique<Wave>();
    w->type = type;
    if (type == XOP_WAVE_FLOAT32) {
        for (double v : values) w->f32.push_back(static_cast<float>(v));
    } else {
        // Types other than XOP_WAVE_FLOAT32 keep 64-bit values. cb_wave_points and cb_wave_data
        // choose the vector by the same test, so the three must change together.
        w->f64 = values;
    }
    waveHndl handle = reinterpret_cast<waveHndl>(w.get());
    waves_.push_back(std::move(w));
    return handle;
}

// Compares addresses without reading through w, so an unknown pointer is counted as an invalid use
// and not dereferenced.
Host::Wave* Host::find_wave(waveHndl w) {
    for (auto& wave : waves_) {
        if (reinterpret_cast<waveHndl>(wave.get()) == w) return wave.get();
    }
    ++ledger_.invalid_uses;
    return nullptr;
}

void Host::fail_new_handle(int skip, int count) {
    fail_skip_ = skip;
    fail_count_ = count;
}

Handle Host::cb_new_handle(int32_t size) {
    ++new_handle_calls_;
    // After fail_new_handle(2, 1), two calls pass and bring fail_skip_ to 0, the third returns
    // null, and later ones pass because fail_count_ is 0.
    if (fail_skip_ >= 0) {
        if (fail_skip_ == 0 && fail_count_ > 0) {
            --fail_count_;
            ++ledger_.new_handle_failures;
            return nullptr;
        }
        if (fail_skip_ > 0) --fail_skip_;
    }
    // A negative size is refused without counting as a created handle or as an injected failure.
    if (size < 0) return nullptr;
    ++ledger_.created_by_plugin;
    return make_handle(size, HandleOrigin::plugin);
}

int32_t Host::cb_get_handle_size(Handle h) {
    const Block* b = find_live(h);
    if (b == nullptr) {
        ++ledger_.invalid_uses;
        return 0;
    }
    return b->size;
}

void Host::cb_dispose_handle(Handle h) {
    if (h == nullptr) return;
    auto it = blocks_.find(h);
    // A handle this host did not make lands in the same counter as a second disposal.
    if (it == blocks_.end() || !it->second.live) {
        ++ledger_.disposed_twice;
        return;
    }
    it->second.live = false;
    it->second.data.reset();
    ++ledger_.disposed;
}

int32_t Host::cb_wave_points(waveHndl w) {
    Wave* wave = find_wave(w);
    if (wave == nullptr) return 0;
    return static_cast<int32_t>(wave->type == XOP_WAVE_FLOAT32 ? wave->f32.size() : wave->f64.size());
}

int32_t Host::cb_wave_type(waveHndl w) {
    Wave* wave = find_wave(w);
    return wave == nullptr ? 0 : wave->type;
}

void* Host::cb_wave_data(waveHndl w) {
    Wave* wave = find_wave(w);
    if (wave == nullptr) return nullptr;
    return wave->type == XOP_WAVE_FLOAT32 ? static_cast<void*>(wave->f32.data()) : static_cast<void*>(wave->f64.data());
}

}  // namespace xophost
