// SPDX-License-Identifier: MIT
#pragma once

#include "storage/Entry.h"
#include "support/String.h"

// A panel in which a person picks one existing file to open. Unlike an alert
// it is not modal over a window: a program shows it when it has none yet.
class BFilePanel {
public:
    explicit BFilePanel(const char* title);

    // Shows the panel and waits until a person has closed it. True, with *ref
    // set to the file, when one was chosen; false when the panel was closed
    // without a choice or there is no display to show it on.
    bool Go(entry_ref* ref);

    const char* Title() const { return fTitle.String(); }

private:
    BString fTitle;
};
