// The boxcorr plug-in: function 0 is tif_program.
#include "boxcorr/tif_program.h"
#include "core/xop/plugin_shell.h"

STACKCORR_PLUGIN(tif_program)
