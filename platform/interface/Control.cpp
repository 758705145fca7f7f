// SPDX-License-Identifier: MIT
#include "interface/Control.h"

#include "app/Message.h"
#include "interface/Backend.h"
#include "interface/Window.h"

BControl::BControl(BRect frame, const char* name, const char* label, BMessage* message, uint32 resizingMode,
                   uint32 flags)
    : BView(frame, name, resizingMode, flags), fLabel(label), fMessage(message)
{
}

BControl::~BControl() = default;

void BControl::SetValue(int32 value)
{
    fValue = value;
    if (IsOnScreen())
        backend::value_changed(this, value);
}

void BControl::SetEnabled(bool enabled)
{
    fEnabled = enabled;
    if (IsOnScreen())
        backend::enabled_changed(this, enabled);
}

status_t BControl::Invoke(BMessage* message)
{
    if (message == nullptr)
        message = fMessage.get();
    if (message == nullptr || Window() == nullptr)
        return B_BAD_VALUE;
    return Window()->PostMessage(message);
}

void BControl::MessageReceived(BMessage* message)
{
    if (message->what != backend::kControlUsed)
        BView::MessageReceived(message);
    // A use on its way when the control was disabled does nothing.
    else if (fEnabled)
        Invoke();
}
