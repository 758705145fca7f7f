// SPDX-License-Identifier: MIT
#include "interface/TextControl.h"

#include "interface/TextView.h"

// Pairs a label with a child text view that holds the text, so Text and SetText only forward to
// it. The divider starts halfway: a control 200 wide gives the entry 100 to 200.
BTextControl::BTextControl(BRect frame, const char* name, const char* label, const char* text, BMessage* message,
                           uint32 resizingMode, uint32 flags)
    : BControl(frame, name, label, message, resizingMode, flags), fDivider(frame.Width() / 2),
      fTextView(new BTextView(BRect(fDivider, 0, frame.Width(), frame.Height()), nullptr, B_FOLLOW_ALL, B_NAVIGABLE))
{
    fTextView->SetText(text);
    AddChild(fTextView);
}

void BTextControl::SetDivider(float divider)
{
    fDivider = divider;
    fTextView->MoveTo(divider, 0);
    // MoveTo keeps the width, so the entry is resized to end at the control's right edge: 200 wide
    // with the divider at 60 leaves 140.
    fTextView->ResizeTo(Frame().Width() - divider, Frame().Height());
}

const char* BTextControl::Text() const { return fTextView->Text(); }

void BTextControl::SetText(const char* text) { fTextView->SetText(text); }
