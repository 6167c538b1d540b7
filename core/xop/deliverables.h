// The deliverables: one per plug-in declared in resources/xop_resources.json,
// taken from the list the build makes of it (resources/xop_plugins.h), so
// that a plug-in is declared in one place only.
#pragma once

#include <array>

#include "resources/xop_plugins.h"

namespace xop {

// Each deliverable selects its reader variant (tiff_stack_reader.h) at
// compile time. In declaration order.
enum class Deliverable {
#define STACKCORR_DELIVERABLE(deliverable, function) deliverable,
    STACKCORR_XOP_PLUGINS(STACKCORR_DELIVERABLE)
#undef STACKCORR_DELIVERABLE
};

inline constexpr std::array kDeliverables = {
#define STACKCORR_DELIVERABLE(deliverable, function) Deliverable::deliverable,
    STACKCORR_XOP_PLUGINS(STACKCORR_DELIVERABLE)
#undef STACKCORR_DELIVERABLE
};

// The plug-in's name: its file is <name>.so (<name>.xop on Windows).
constexpr const char* deliverable_name(Deliverable d) {
    switch (d) {
#define STACKCORR_DELIVERABLE(deliverable, function) \
    case Deliverable::deliverable:                   \
        return #deliverable;
        STACKCORR_XOP_PLUGINS(STACKCORR_DELIVERABLE)
#undef STACKCORR_DELIVERABLE
    }
    return "?";
}

}  // namespace xop
