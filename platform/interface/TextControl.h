// SPDX-License-Identifier: MIT
#pragma once

#include "interface/Control.h"

class BTextView;

// A labelled one-line entry field. It posts its message when its text is
// committed (Enter).
class BTextControl : public BControl {
public:
    BTextControl(BRect frame, const char* name, const char* label, const char* text, BMessage* message,
                 uint32 resizingMode, uint32 flags);

    // The horizontal position, in the control's own coordinates, where the
    // label ends and the entry area begins.
    void SetDivider(float divider);
    float Divider() const { return fDivider; }

    BTextView* TextView() const { return fTextView; }
    const char* Text() const;
    void SetText(const char* text);

private:
    float fDivider;
    BTextView* fTextView; // a child view: the view tree owns it
};
