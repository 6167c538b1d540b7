// The meanframe plug-in: function 0 is all_tif_corr.
#include "core/xop/plugin_shell.h"
#include "meanframe/all_tif_corr.h"

STACKCORR_PLUGIN(all_tif_corr)
