// The texts of the result codes, as the host reports them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xophost {

// The text of one of the system's own codes (core/report/result_codes.h, below
// 10001), or nullptr for a code that has none.
const char* result_code_text(int32_t code);

// The text of any code: from 10001 on the plug-in's message
// (`messages[code - 10001]`, its STR# table), otherwise result_code_text;
// a code without a text is named as such.
std::string result_text(int32_t code, const std::vector<std::string>& messages);

}  // namespace xophost
