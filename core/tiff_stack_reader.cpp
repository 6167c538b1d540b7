#include "core/tiff_stack_reader.h"

#include "core/result_codes.h"

namespace xop {

// Placeholder until the reader lands.
int32_t tiff_stack_scan(const char*, const ReaderVariant&, TiffStackReader&) { return kTiffOpenFailed; }
int32_t tiff_stack_load(TiffStackReader&, const ReaderVariant&) { return kTiffOpenFailed; }

}  // namespace xop
