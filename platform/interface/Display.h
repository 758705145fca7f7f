// SPDX-License-Identifier: MIT
#pragma once

#include "support/SupportDefs.h"

// Connects to the display that windows will appear on. A program that shows
// windows calls it once, before it makes any; the windows then rely on it.
// B_OK, or B_ERROR when no display can be reached.
status_t open_display();
