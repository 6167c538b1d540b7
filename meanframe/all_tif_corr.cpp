// Placeholder until the mean-frame analysis lands: refuses every call
// without touching its parameters.
#include "meanframe/all_tif_corr.h"

#include "core/result_codes.h"

int32_t all_tif_corr(xop::AllTifCorrParams* /*p*/) { return xop::kTiffNoImage; }
