// Reference values of the multi-tau correlator, computed independently by
// tests/data/multi_tau_reference.py: traces, m, L and the bits of every slot
// of the correlation and error records in both modes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support {

struct MultiTauReference {
    std::string name;
    int32_t m, L;
    std::vector<int64_t> x, y;
    std::vector<uint32_t> g_error_mode, err, g_exact;
};

inline const std::vector<MultiTauReference>& multi_tau_references() {
    static const std::vector<MultiTauReference> cases = {
#include "tests/data/multi_tau_reference.inc"
    };
    return cases;
}

inline const MultiTauReference& multi_tau_reference(const std::string& name) {
    for (const MultiTauReference& r : multi_tau_references()) {
        if (r.name == name) return r;
    }
    throw std::runtime_error("no multi-tau reference named " + name);
}

}  // namespace testing_support
