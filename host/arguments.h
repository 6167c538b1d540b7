// Reading xophost's command-line arguments into call arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace xophost {

// A command-line argument that cannot be read; the message says what was
// expected.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A whole text as a double, with strtod's syntax (so "nan", "inf" and
// "-inf" are read); blanks around it are allowed, anything else is not.
std::optional<double> parse_number(const std::string& text);

// A wave argument: "f64:VALUES" (type 4), "f32:VALUES" (type 2) or
// "typeN:VALUES" (type N, for reaching a plug-in's type checks; its values
// are kept as 64-bit floats whatever N says). VALUES is empty (a wave
// without points), numbers separated by commas ("3,4.5,7"), or otherwise the
// path of a text file with one number a line (blank lines skipped).
struct WaveArgument {
    int32_t type = 0;
    std::vector<double> values;
};
// `param` names the parameter in the UsageError messages.
WaveArgument parse_wave_argument(const std::string& arg, int param);

}  // namespace xophost
