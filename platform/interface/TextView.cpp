// SPDX-License-Identifier: MIT
#include "interface/TextView.h"

#include "interface/Backend.h"

// Holds the text itself until the window is shown; from then on the widget has what is typed, and
// fText is a copy refreshed on reading.
BTextView::BTextView(BRect frame, const char* name, uint32 resizingMode, uint32 flags)
    : BView(frame, name, resizingMode, flags)
{
}

const char* BTextView::Text() const
{
    // Typing does not update fText, so it is fetched before each read.
    if (IsOnScreen())
        backend::read_text(this, &fText);
    return fText.String();
}

void BTextView::SetText(const char* text)
{
    fText.SetTo(text);
    if (IsOnScreen())
        backend::text_changed(this, fText.String());
}

void BTextView::HideTyping(bool enabled)
{
    fTypingHidden = enabled;
    if (IsOnScreen())
        backend::typing_hidden_changed(this, enabled);
}
