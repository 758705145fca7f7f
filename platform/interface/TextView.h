// SPDX-License-Identifier: MIT
#pragma once

#include "interface/View.h"
#include "support/SecretString.h"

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
    // Locked and wiped when replaced: the text typed may be a key.
    mutable SecretString fText;
    bool fTypingHidden = false;
};
