/*
 * Turns a result code into text, from the plug-in's messages above 10000 and from the shared code
 * table otherwise.
 */
#include "host/result_texts.h"

#include "core/report/result_codes.h"

namespace xophost {

const char* result_code_text(int32_t code) {
    switch (code) {
#define STACKCORR_RESULT_CODE(name, value, text) \
    case xop::name:                              \
        return text;
        // Expands to one case per table entry; two entries with the same value would not compile.
        STACKCORR_RESULT_CODES(STACKCORR_RESULT_CODE)
#undef STACKCORR_RESULT_CODE
        default: return nullptr;
    }
}

std::string result_text(int32_t code, const std::vector<std::string>& messages) {
    if (code > 10000) {
        // 10001 gives messages[0]; with three messages, 10004 gives n = 3 and gets the fixed text.
        const auto n = static_cast<std::size_t>(code - 10001);
        if (n < messages.size()) return messages[n];
        return "the plug-in's message table has no text for this code";
    }
    const char* text = result_code_text(code);
    return text != nullptr ? text : "unknown result code";
}

}  // namespace xophost
