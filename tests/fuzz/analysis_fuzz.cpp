// One whole analysis call through the host, with the fuzzer's bytes as the
// call's parameters and TIFF file. Built once per function (FUZZ_FUNCTION
// names its testing_support::Function). Whatever the bytes, the call must
// end with 0 or a code of the table in result_codes.h, with every file it
// opened closed, everything it allocated released and the handle ledger in
// order: on success the input strings disposed of and the result handed
// over, on failure nothing disposed of and no handle of the plug-in left
// behind.
//
// Input layout (tests/fuzz/make_seeds.py writes the seeds in it): a header of
// kHeaderSize bytes (missing bytes read as 0), then the TIFF file.
//   0       flags: bit 0 trace path = stack path, bit 1 correlation path =
//           trace path, bit 2 a 1024-byte stack path, bit 3 a NULL stack
//           string
//   1..6    first, last, background, side, m, L (number codes, see number())
//   7, 8    wave types of the two index waves
//   9, 10   numbers of points of the two waves (mod 17)
//   11..58  16 values of the first wave, 3 bytes each (see index_value())
//   59..106 16 values of the second wave
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "core/report/result_codes.h"
#include "core/system/call_memory.h"
#include "host/result_texts.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/analysis_calls.h"

using testing_support::CallInputs;
using testing_support::Function;

namespace {

constexpr std::size_t kHeaderSize = 112;
constexpr std::size_t kMaxPoints = 16;

// Codes 0..239 are the integers themselves; the rest are the awkward values.
double number(uint8_t code) {
    static const double kSpecial[16] = {-1.0,
                                        -0.5,
                                        0.5,
                                        2.9,
                                        std::numeric_limits<double>::quiet_NaN(),
                                        std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity(),
                                        2147483647.0,
                                        2147483648.0,
                                        -2147483649.0,
                                        1e300,
                                        -70000.0,
                                        65535.5,
                                        100.5,
                                        1e-300,
                                        -0.0};
    return code < 240 ? static_cast<double>(code) : kSpecial[code - 240];
}

int32_t wave_type(uint8_t code) {
    if (code < 200) return XOP_WAVE_FLOAT64;
    if (code < 250) return XOP_WAVE_FLOAT32;
    return code - 250;  // 0..5: 2 and 4 again, and types the functions refuse
}

double index_value(const uint8_t* v) {
    const double base = static_cast<double>(v[0] | (v[1] << 8));
    switch (v[2] & 7) {
        case 4: return base + 0.75;
        case 5: return -base;
        case 6: return std::numeric_limits<double>::quiet_NaN();
        case 7: return 3e9;
        default: return base;
    }
}

// 0, a code of the host's table (core/report/result_codes.h) or a plug-in's own.
bool known_code(int32_t code) {
    return xophost::result_code_text(code) != nullptr || (code >= xop::kErrOldIgor && code <= xop::kErrNoInputString);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    uint8_t h[kHeaderSize] = {};
    const std::size_t head = size < kHeaderSize ? size : kHeaderSize;
    for (std::size_t i = 0; i < head; ++i) h[i] = data[i];
    const std::string& dir = fuzzing::work_dir();
    const std::string stack = fuzzing::write_input("stack.tif", data + head, size - head);

    CallInputs in;
    in.stack = (h[0] & 4) ? std::string(1024, 'x') : stack;
    in.trace = (h[0] & 1) ? stack : dir + "/trace.bin";
    in.correlation = (h[0] & 2) ? in.trace : dir + "/correlation.bin";
    in.error = dir + "/error.bin";
    in.mean = (h[0] & 1) ? stack : dir + "/mean.txt";
    in.null_string = (h[0] & 8) ? 1 : 0;
    in.first = number(h[1]);
    in.last = number(h[2]);
    in.background = number(h[3]);
    in.side = number(h[4]);
    in.m = number(h[5]);
    in.levels = number(h[6]);
    in.a.type = wave_type(h[7]);
    in.b.type = wave_type(h[8]);
    for (std::size_t i = 0; i < h[9] % (kMaxPoints + 1); ++i) in.a.values.push_back(index_value(h + 11 + 3 * i));
    for (std::size_t i = 0; i < h[10] % (kMaxPoints + 1); ++i) {
        in.b.values.push_back(index_value(h + 11 + 3 * (kMaxPoints + i)));
    }

    const int fds = testing_support::open_fd_count();
    const long live = xop::live_allocations();
    {
        testing_support::BoundHost host;
        const Function f = Function::FUZZ_FUNCTION;
        const testing_support::CallOutcome out = testing_support::run_call(host, f, in);
        const xophost::HandleLedger& ledger = host.ledger();
        fuzzing::require(testing_support::open_fd_count() == fds, "the call left a file open");
        fuzzing::require(xop::live_allocations() == live, "the call left memory allocated");
        fuzzing::require(ledger.disposed_twice == 0 && ledger.invalid_uses == 0, "the call misused a handle");
        const bool string_result = f != Function::all_tif_corr;
        if (out.code == 0) {
            fuzzing::require(ledger.disposed == static_cast<int>(out.strings.size()),
                             "a call that succeeds disposes of its input strings");
            if (string_result) {
                fuzzing::require(out.result != nullptr && host.is_live(out.result), "a call that succeeds sets its result");
                host.take_over(out.result);
            } else {
                fuzzing::require(!std::isnan(out.number), "a call that succeeds sets its result");
            }
            fuzzing::require(host.live_handles().empty(), "a call that succeeds leaves no handle behind");
        } else {
            fuzzing::require(known_code(out.code), "a call ends with a code of the table");
            fuzzing::require(ledger.disposed == ledger.created_by_plugin, "a failed call disposes only of its own handles");
            fuzzing::require(string_result ? out.result == nullptr : std::isnan(out.number),
                             "a failed call leaves the result slot alone");
            fuzzing::require(host.live_handles().size() == out.strings.size(),
                             "a failed call leaves the input strings and nothing else");
        }
    }
    return 0;
}
