/*
 * Turns command-line text into numbers and wave arguments. parse_wave_argument splits at the first
 * colon, takes the numeric type from the left part, and tries the right part as an inline list
 * before treating it as a file path. Both readers rest on parse_number, which accepts a text only
 * as a whole.
 */
#include "host/arguments.h"

#include <cstdlib>
#include <fstream>

#include "core/xop/xop_record.h"

namespace xophost {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string param_name(int param) { return "parameter " + std::to_string(param); }

// "3,4.5,7" as numbers, or nullopt when the text is not such a list.
std::optional<std::vector<double>> parse_inline_values(const std::string& text) {
    std::vector<double> values;
    std::size_t at = 0;
    while (true) {
        const std::size_t comma = text.find(',', at);
        // With no comma left, npos as the length takes the rest of the text. In "3,4.5,7" the
        // pieces start at 0, 2 and 6. An empty piece, as after a trailing comma, means the text is
        // not a list.
        const std::optional<double> v = parse_number(text.substr(at, comma == std::string::npos ? comma : comma - at));
        if (!v) return std::nullopt;
        values.push_back(*v);
        if (comma == std::string::npos) return values;
        at = comma + 1;
    }
}

std::vector<double> read_wave_file(const std::string& path, int param) {
    std::ifstream in(path);
    if (!in) throw UsageError(param_name(param) + ": wave file " + path + " does not open");
    std::vector<double> values;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        bool blank = true;
        for (char c : line) blank = blank && is_blank(c);
        if (blank) continue;
        const std::optional<double> v = parse_number(line);
        if (!v)
            throw UsageError(param_name(param) + ": " + path + " line " + std::to_string(number) +
                             " is not a number: " + line);
        values.push_back(*v);
    }
    // getline ends the loop at end of file and on a read error alike; bad() tells the two apart.
    if (in.bad()) throw UsageError(param_name(param) + ": wave file " + path + " cannot be read");
    return values;
}

}  // namespace

std::optional<double> parse_number(const std::string& text) {
    const char* begin = text.c_str();
    while (is_blank(*begin)) ++begin;
    if (*begin == '\0') return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(begin, &end);
    if (end == begin) return std::nullopt;
    while (is_blank(*end)) ++end;
    // Comparing with the real end rejects a text with a NUL inside it, where the scan stops early.
    if (*end != '\0' || end != text.c_str() + text.size()) return std::nullopt;
    return v;
}

WaveArgument parse_wave_argument(const std::string& arg, int param) {
    const std::size_t colon = arg.find(':');
    const std::string kind = arg.substr(0, colon);
    WaveArgument w;
    w.type = -1;
    if (colon != std::string::npos) {
        if (kind == "f64") {
            w.type = XOP_WAVE_FLOAT64;
        } else if (kind == "f32") {
            w.type = XOP_WAVE_FLOAT32;
        } else if (kind.size() > 4 && kind.size() <= 9 && kind.compare(0, 4, "type") == 0 &&
                   kind.find_first_not_of("0123456789", 4) == std::string::npos) {
            // The length test leaves one to five digits, so the value is at most 99999 and atoi
            // cannot overflow.
            w.type = std::atoi(kind.c_str() + 4);
        }
    }
    if (w.type < 0)
        throw UsageError(param_name(param) + " is a wave: f64:FILE, f32:FILE or f64:3,4.5,7, not " + arg);
    const std::string rest = arg.substr(colon + 1);
    if (rest.empty()) return w;
    std::optional<std::vector<double>> inline_values = parse_inline_values(rest);
    // The list form wins: a file named "7" is read as the value 7 and not opened.
    w.values = inline_values ? std::move(*inline_values) : read_wave_file(rest, param);
    return w;
}

}  // namespace xophost
