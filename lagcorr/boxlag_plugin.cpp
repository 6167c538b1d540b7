// The boxlag plug-in: function 0 is linear_acf.
#include "core/xop/plugin_shell.h"
#include "lagcorr/linear_acf.h"

STACKCORR_PLUGIN(linear_acf)
