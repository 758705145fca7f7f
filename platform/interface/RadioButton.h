// SPDX-License-Identifier: MIT
#pragma once

#include "interface/Control.h"

// A choice among the radio buttons that share its parent: turning one on
// turns the others off. It posts its message when a person turns it on.
class BRadioButton : public BControl {
public:
    BRadioButton(BRect frame, const char* name, const char* label, BMessage* message, uint32 resizingMode,
                 uint32 flags);

    void SetValue(int32 value) override;
    void MessageReceived(BMessage* message) override;
};
