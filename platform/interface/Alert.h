// SPDX-License-Identifier: MIT
#pragma once

#include "interface/InterfaceDefs.h"
#include "support/String.h"

// A modal message with up to three buttons. Made with new; Go shows it and
// deletes it.
class BAlert {
public:
    BAlert(const char* title, const char* text, const char* button0, const char* button1 = nullptr,
           const char* button2 = nullptr, button_width width = B_WIDTH_AS_USUAL, alert_type type = B_INFO_ALERT);

    // Shows the alert over the caller's window and returns, once a person
    // has dismissed it, the index of the button pressed. Deletes the alert.
    int32 Go();

    const char* Title() const { return fTitle.String(); }
    const char* Text() const { return fText.String(); }
    int32 CountButtons() const { return fButtonCount; }
    const char* ButtonLabel(int32 index) const; // NULL when out of range
    button_width Width() const { return fWidth; }
    alert_type Type() const { return fType; }

private:
    ~BAlert() = default;

    BString fTitle;
    BString fText;
    BString fButtons[3];
    int32 fButtonCount = 0;
    button_width fWidth;
    alert_type fType;
};
