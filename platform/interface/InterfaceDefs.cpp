// SPDX-License-Identifier: MIT
#include "interface/InterfaceDefs.h"

#include "interface/Backend.h"

// Takes each colour from the display backend on every call, keeping none.
rgb_color ui_color(color_which which) { return backend::system_color(which); }
