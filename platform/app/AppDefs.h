// SPDX-License-Identifier: MIT
#pragma once

#include "support/SupportDefs.h"

// Asks a looper to quit; it does when its QuitRequested agrees.
inline constexpr uint32 B_QUIT_REQUESTED = four_char_code("_QRQ");
// Lists entries in its "refs" field, as a file manager sends them.
inline constexpr uint32 B_REFS_RECEIVED = four_char_code("RRCV");
