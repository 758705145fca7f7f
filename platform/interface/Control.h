// SPDX-License-Identifier: MIT
#pragma once

#include "interface/View.h"

#include <atomic>
#include <memory>

class BMessage;

inline constexpr int32 B_CONTROL_OFF = 0;
inline constexpr int32 B_CONTROL_ON = 1;

// A view that a person uses to tell the window something: it owns the message
// it was given and posts a copy of it to its window whenever it is used.
class BControl : public BView {
public:
    // The control takes `message` over; it may be NULL.
    BControl(BRect frame, const char* name, const char* label, BMessage* message, uint32 resizingMode, uint32 flags);
    ~BControl() override;

    const char* Label() const { return fLabel.String(); }
    BMessage* Message() const { return fMessage.get(); }

    virtual void SetValue(int32 value);
    int32 Value() const { return fValue; }

    // A disabled control is shown greyed and takes no input.
    virtual void SetEnabled(bool enabled);
    bool IsEnabled() const { return fEnabled; }

    // Posts a copy of `message`, or of the control's own message when NULL,
    // to the control's window.
    virtual status_t Invoke(BMessage* message = nullptr);

    // Handles the display's report that a person used the control.
    void MessageReceived(BMessage* message) override;

private:
    BString fLabel;
    std::unique_ptr<BMessage> fMessage;
    int32 fValue = B_CONTROL_OFF;
    // Written on the window's thread, read on the display's too.
    std::atomic<bool> fEnabled{true};
};
