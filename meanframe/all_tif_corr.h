#pragma once
#include <cstdint>
#include "core/param_blocks.h"
int32_t all_tif_corr(xop::AllTifCorrParams* p);
