// SPDX-License-Identifier: MIT
#include "interface/StatusBar.h"

#include "interface/Backend.h"

#include <algorithm>

// Keeps the text and progress in its own fields and passes each change on only while on screen;
// the widget made at Show starts from those fields.
BStatusBar::BStatusBar(BRect frame, const char* name, uint32 resizingMode, uint32 flags)
    : BView(frame, name, resizingMode, flags)
{
}

void BStatusBar::SetText(const char* text)
{
    fText = text;
    if (IsOnScreen())
        backend::status_text_changed(this, fText.String());
}

void BStatusBar::SetMaxValue(float max)
{
    fMax = max;
    // Clamps the old value again: 80 of 100 becomes 50 when the maximum drops to 50.
    SetTo(fValue);
}

void BStatusBar::SetTo(float value)
{
    fValue = std::clamp(value, 0.0f, fMax);
    if (IsOnScreen())
        backend::status_value_changed(this, fMax > 0 ? fValue / fMax : 0);
}

void BStatusBar::Pulse()
{
    if (IsOnScreen())
        backend::status_pulsed(this);
}
