/*
 * Lays out and fills the raw argument buffer for one plug-in call. The constructor fixes every
 * offset from the declared types, the setters copy values in after checking the parameter's number
 * and type, and the result getters copy out of the slot behind the parameters.
 */
#include "host/param_block.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace xophost {

namespace {

std::size_t slot_size(uint16_t type) {
    switch (type) {
        case kTypeString:
        case kTypeWave:
            return sizeof(void*);
        case kTypeDouble:
            return sizeof(double);
        default:
            throw ResourceError("no ParamBlock slot for type " + type_name(type));
    }
}

}  // namespace

ParamBlock::ParamBlock(const FunctionDecl& decl) : types_(decl.param_types), result_type_(decl.result_type) {
    // Refused here because slot_size would accept a wave, while neither typed result getter reads
    // one.
    if (result_type_ == kTypeWave) throw ResourceError(decl.name + ": a wave result is not supported");
    offsets_.resize(types_.size());
    std::size_t at = 0;
    // The i-- > 0 form runs from the last index to 0 without wrapping the unsigned counter. For
    // parameters (string, double) with 8-byte pointers, offsets_ becomes {8, 0} and the result
    // starts at 16.
    for (std::size_t i = types_.size(); i-- > 0;) {
        offsets_[i] = at;
        at += slot_size(types_[i]);
    }
    result_offset_ = at;
    size_ = at + slot_size(result_type_);
    // Rounds up to whole 8-byte words: a size of 12, possible with 4-byte pointers, takes two.
    storage_.assign((size_ + 7) / 8, 0);
}

// Slots have no padding, so with 4-byte pointers a double can start at offset 4; memcpy copes with
// that alignment.
void ParamBlock::put(std::size_t offset, const void* value, std::size_t n) {
    std::memcpy(reinterpret_cast<unsigned char*>(storage_.data()) + offset, value, n);
}

void ParamBlock::get(std::size_t offset, void* value, std::size_t n) const {
    std::memcpy(value, reinterpret_cast<const unsigned char*>(storage_.data()) + offset, n);
}

// The range test comes first because param_type indexes with n - 1.
void ParamBlock::expect(int n, uint16_t type) const {
    if (n < 1 || n > param_count()) throw std::logic_error("no parameter " + std::to_string(n));
    if (param_type(n) != type)
        throw std::logic_error("parameter " + std::to_string(n) + " is a " + type_name(param_type(n)) + ", not a " +
                               type_name(type));
}

void ParamBlock::set_string(int n, Handle h) {
    expect(n, kTypeString);
    put(param_offset(n), &h, sizeof h);
}

void ParamBlock::set_wave(int n, waveHndl w) {
    expect(n, kTypeWave);
    put(param_offset(n), &w, sizeof w);
}

void ParamBlock::set_double(int n, double v) {
    expect(n, kTypeDouble);
    put(param_offset(n), &v, sizeof v);
}

Handle ParamBlock::result_handle() const {
    if (result_type_ != kTypeString) throw std::logic_error("the result is not a string");
    Handle h = nullptr;
    get(result_offset_, &h, sizeof h);
    return h;
}

double ParamBlock::result_double() const {
    if (result_type_ != kTypeDouble) throw std::logic_error("the result is not a number");
    double v = 0;
    get(result_offset_, &v, sizeof v);
    return v;
}

std::vector<unsigned char> ParamBlock::result_bytes() const {
    const auto* p = reinterpret_cast<const unsigned char*>(storage_.data()) + result_offset_;
    return {p, p + result_size()};
}

}  // namespace xophost
