// The boxcorr_err plug-in: function 0 is tif_program_s.
#include "boxcorr/tif_program_s.h"
#include "core/xop/plugin_shell.h"

STACKCORR_PLUGIN(tif_program_s)
