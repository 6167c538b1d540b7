// The TIFF stack reader over arbitrary bytes, in every variant: scan, then
// load; whatever the bytes, each step ends with a code, the input file
// closed and, once the reader state is gone, nothing left allocated.
#include <cstddef>
#include <cstdint>

#include "core/system/call_memory.h"
#include "core/tiff/tiff_stack_reader.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/analysis_calls.h"

namespace {

constexpr xop::Deliverable kVariants[] = {xop::Deliverable::boxcorr_err, xop::Deliverable::meanframe,
                                          xop::Deliverable::regionlag};
volatile unsigned g_sink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string path = fuzzing::write_input("stack.tif", data, size);
    const int fds = testing_support::open_fd_count();
    const long live = xop::live_allocations();
    for (xop::Deliverable d : kVariants) {
        const xop::ReaderVariant variant = xop::reader_variant(d);
        {
            xop::TiffStackReader reader;
            int32_t code = xop::tiff_stack_scan(path.c_str(), variant, reader);
            fuzzing::require(testing_support::open_fd_count() == fds, "the scan left a file open");
            if (code == 0) {
                fuzzing::require(reader.counter >= 1, "a scan that succeeds counts at least one frame");
                code = xop::tiff_stack_load(reader, variant);
                if (code == 0) {
                    fuzzing::require(reader.frames.complete() && reader.frames.count() == reader.counter,
                                     "a load that succeeds fills every frame");
                    const std::size_t samples = reader.frames.samples_per_frame();
                    fuzzing::require(samples == static_cast<std::size_t>(reader.tiffh.width) *
                                                    static_cast<std::size_t>(reader.tiffh.height),
                                     "the frames hold width x height samples");
                    // Touch every sample: ASan sees a frame shorter than it claims.
                    unsigned sum = 0;
                    for (const uint16_t* frame : reader.frames.frames()) {
                        for (std::size_t i = 0; i < samples; ++i) sum += frame[i];
                    }
                    g_sink = sum;
                }
            }
        }
        fuzzing::require(xop::live_allocations() == live, "the reader left memory allocated");
    }
    return 0;
}
