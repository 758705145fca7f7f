// SPDX-License-Identifier: MIT
#pragma once

#include "support/String.h"

class BLooper;
class BMessage;

// Something that messages are delivered to, on the thread of the looper it
// belongs to.
class BHandler {
public:
    explicit BHandler(const char* name = nullptr) : fName(name) {}
    BHandler(const BHandler&) = delete;
    BHandler& operator=(const BHandler&) = delete;
    virtual ~BHandler() = default;

    // Does nothing with the message: the end of every chain of handling.
    virtual void MessageReceived(BMessage* message);

    // NULL until the handler is added to a looper.
    BLooper* Looper() const { return fLooper; }
    const char* Name() const { return fName.String(); }

private:
    friend class BLooper;

    BString fName;
    BLooper* fLooper = nullptr;
};
