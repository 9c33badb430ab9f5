// Info and debug output levels.
#include "opts/options.h"

constinit short info_levels[COUNT_INFO] = {};
constinit short debug_levels[COUNT_DEBUG] = {};
