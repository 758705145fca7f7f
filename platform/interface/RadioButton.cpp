// SPDX-License-Identifier: MIT
#include "interface/RadioButton.h"

#include "app/Message.h"
#include "interface/Backend.h"

// Keeps the radio buttons under one parent exclusive. A person's click arrives as a message and
// runs SetValue, then Invoke; a program's own SetValue changes the values without posting.
BRadioButton::BRadioButton(BRect frame, const char* name, const char* label, BMessage* message, uint32 resizingMode,
                           uint32 flags)
    : BControl(frame, name, label, message, resizingMode, flags)
{
}

void BRadioButton::SetValue(int32 value)
{
    BControl::SetValue(value);
    // Turning a button off leaves its siblings alone, so a group may have none on.
    if (value != B_CONTROL_ON || Parent() == nullptr)
        return;
    for (int32 i = 0; i < Parent()->CountChildren(); i++) {
        // Children of other kinds give null here and are passed over.
        auto* sibling = dynamic_cast<BRadioButton*>(Parent()->ChildAt(i));
        if (sibling != nullptr && sibling != this && sibling->Value() != B_CONTROL_OFF)
            sibling->BControl::SetValue(B_CONTROL_OFF);
    }
}

void BRadioButton::MessageReceived(BMessage* message)
{
    if (message->what == backend::kControlUsed) {
        SetValue(B_CONTROL_ON);
        Invoke();
    } else {
        BControl::MessageReceived(message);
    }
}
