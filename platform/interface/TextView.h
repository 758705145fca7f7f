// SPDX-License-Identifier: MIT
#pragma once

#include "interface/View.h"

// An area of editable text.
class BTextView : public BView {
public:
    BTextView(BRect frame, const char* name, uint32 resizingMode, uint32 flags);

    // The text as typed; valid until the next call on this view.
    const char* Text() const;
    void SetText(const char* text);

    // With typing hidden, a mask is shown in place of each character while
    // Text still gives what was typed.
    void HideTyping(bool enabled);
    bool IsTypingHidden() const { return fTypingHidden; }

private:
    mutable BString fText; // a string, so that a typed key is wiped when replaced
    bool fTypingHidden = false;
};
