// SPDX-License-Identifier: MIT
#pragma once

#include "interface/View.h"

// A line of text over a bar that shows a task going on: how far it has got,
// as a value up to the bar's largest, or, while that cannot be known, that it
// goes on at all, where each pulse moves the bar on.
class BStatusBar : public BView {
public:
    BStatusBar(BRect frame, const char* name, uint32 resizingMode, uint32 flags);

    const char* Text() const { return fText.String(); }
    void SetText(const char* text);

    // The task is still going on.
    void Pulse();

    void SetMaxValue(float max);
    float MaxValue() const { return fMax; }
    // The task has got as far as `value` (clamped to 0 to MaxValue()).
    void SetTo(float value);
    float CurrentValue() const { return fValue; }

private:
    BString fText;
    float fMax = 100;
    float fValue = 0;
};
