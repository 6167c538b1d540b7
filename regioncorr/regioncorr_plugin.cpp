// The regioncorr plug-in: function 0 is randomshape_program.
#include "core/xop/plugin_shell.h"
#include "regioncorr/randomshape_program.h"

STACKCORR_PLUGIN(randomshape_program)
