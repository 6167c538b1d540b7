// What the fuzz targets share: a private working folder, the fuzzer's bytes
// written to a file there, and checks that end the process (so that libFuzzer
// reports the input) when a call breaks its contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzing {

// A folder of this process's own, created on first use and made the current
// folder (linear_acf writes its index dumps there). The first use also limits
// every allocation of the calls to 64 MB. The folder goes when the process
// exits.
const std::string& work_dir();

// Writes `size` bytes to `name` in the working folder and returns its path.
std::string write_input(const char* name, const uint8_t* data, std::size_t size);

// Prints `what` and aborts when `ok` is false.
void require(bool ok, const char* what);

}  // namespace fuzzing
