/*
 * Gives tests their surroundings: a host tied to the toolkit, folders that remove themselves,
 * binary reading and writing of whole files, little-endian encoders and a check of the reason a
 * call prints.
 */
#include "tests/support/test_support.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/xop/xop_toolkit.h"

namespace testing_support {

BoundHost::BoundHost(int32_t igor_version) : xophost::Host(igor_version) { xop::XOPInit(record_handle()); }

TempDir::TempDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = std::filesystem::temp_directory_path() / ("stackcorr-test-" + std::to_string(rd()));
        // create_directory returns false when the name is already taken, so an existing folder is
        // never adopted, and later deleted; another random name is tried.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec; an exception leaving a
    // destructor would end the program.
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
    // A file that cannot be opened reads as an empty string, so telling missing from empty needs a
    // separate check.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string data_file(const std::string& name) { return std::string(STACKCORR_TEST_DATA) + "/" + name; }

void put_u16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool printed_its_reason(const std::string& out, int32_t code) {
    const bool silent = code == 1 || code == 2006;
    // The newline before and the colon after pin the whole number: looking for 903 does not match
    // a line for 9030.
    const bool found = silent ? out.find("stackcorr error") == std::string::npos
                              : out.find("\nstackcorr error " + std::to_string(code) + ": ") != std::string::npos;
    if (!found) {
        ADD_FAILURE() << (silent ? "code " + std::to_string(code) + " prints no reason, but: "
                                 : "no reason line for code " + std::to_string(code) + " in: ")
                      << out;
    }
    return found;
}

}  // namespace testing_support
