// The products of the multi-tau correlator, formed exactly in wider integers
// and converted to floating point in one rounding each.
#pragma once

#include <cstdint>

namespace xop {

__extension__ typedef unsigned __int128 u128_interim;

// p = a x b and q = p x p of two trace elements (a, b >= 0), each rounded
// once to double.
struct ProductTerms {
    double p;
    double q;
};

inline ProductTerms product_terms(int64_t a, int64_t b) {
    // interim
    const u128_interim p = static_cast<u128_interim>(static_cast<uint64_t>(a)) * static_cast<uint64_t>(b);
    return {static_cast<double>(p), static_cast<double>(p * p)};
}

// a x b (a, b >= 0) rounded once to double.
inline double product_to_double(int64_t a, int64_t b) {
    return static_cast<double>(static_cast<u128_interim>(static_cast<uint64_t>(a)) * static_cast<uint64_t>(b));
}

// An exact sum of products of trace elements.
class ExactSum {
public:
    void add_product(int64_t a, int64_t b) {
        sum_ += static_cast<u128_interim>(static_cast<uint64_t>(a)) * static_cast<uint64_t>(b);
    }
    float to_float() const { return static_cast<float>(sum_); }
    double to_double() const { return static_cast<double>(sum_); }

private:
    u128_interim sum_ = 0;
};

}  // namespace xop
