// The ParamBlock the host builds for one call, from the function's XOPF
// declaration: the parameters in reverse order of declaration (the last
// declared parameter at offset 0), then the result slot, without gaps. A
// string or wave parameter takes a handle (pointer-sized), a number an
// 8-byte double; the result slot is a handle for a string result and a
// double for a numeric one. The buffer is 8-byte aligned and starts zeroed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/xop/xop_record.h"
#include "host/xop_resources.h"

namespace xophost {

class ParamBlock {
public:
    // Throws ResourceError for a type outside string, double and wave.
    explicit ParamBlock(const FunctionDecl& decl);

    void* data() { return storage_.data(); }
    std::size_t size() const { return size_; }
    int param_count() const { return static_cast<int>(types_.size()); }
    uint16_t param_type(int n) const { return types_.at(static_cast<std::size_t>(n - 1)); }

    // Byte offset of parameter n (1 = first declared) and of the result slot.
    std::size_t param_offset(int n) const { return offsets_.at(static_cast<std::size_t>(n - 1)); }
    std::size_t result_offset() const { return result_offset_; }
    std::size_t result_size() const { return size_ - result_offset_; }

    // Each setter checks that parameter n has the matching type (a string
    // or wave handle, or a double) and throws std::logic_error otherwise.
    void set_string(int n, Handle h);
    void set_wave(int n, waveHndl w);
    void set_double(int n, double v);

    Handle result_handle() const;  // string result
    double result_double() const;  // numeric result
    // The raw bytes of the result slot, to see whether a call wrote it.
    std::vector<unsigned char> result_bytes() const;

private:
    void put(std::size_t offset, const void* value, std::size_t n);
    void get(std::size_t offset, void* value, std::size_t n) const;
    void expect(int n, uint16_t type) const;

    std::vector<uint16_t> types_;
    std::vector<std::size_t> offsets_;
    uint16_t result_type_ = 0;
    std::size_t result_offset_ = 0;
    std::size_t size_ = 0;
    std::vector<uint64_t> storage_;  // 8-byte aligned
};

}  // namespace xophost
