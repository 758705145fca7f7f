// SPDX-License-Identifier: MIT
#include "interface/StatusBar.h"

#include "interface/Backend.h"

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

void BStatusBar::Pulse()
{
    if (IsOnScreen())
        backend::status_pulsed(this);
}
