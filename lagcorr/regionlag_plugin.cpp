// The regionlag plug-in: function 0 is linear_acf_random.
#include "core/xop/plugin_shell.h"
#include "lagcorr/linear_acf_random.h"

STACKCORR_PLUGIN(linear_acf_random)
