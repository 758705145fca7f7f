// SPDX-License-Identifier: MIT
#pragma once

#include "interface/View.h"

// A line of text over a bar that shows a task going on while how far it has
// got cannot be known: each pulse moves the bar on.
class BStatusBar : public BView {
public:
    BStatusBar(BRect frame, const char* name, uint32 resizingMode, uint32 flags);

    const char* Text() const { return fText.String(); }
    void SetText(const char* text);

    // The task is still going on.
    void Pulse();

private:
    BString fText;
};
