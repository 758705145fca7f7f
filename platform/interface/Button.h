// SPDX-License-Identifier: MIT
#pragma once

#include "interface/Control.h"

// A push button: it posts its message when pressed.
class BButton : public BControl {
public:
    BButton(BRect frame, const char* name, const char* label, BMessage* message, uint32 resizingMode, uint32 flags);
};
