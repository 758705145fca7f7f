// SPDX-License-Identifier: MIT
#pragma once

#include "support/String.h"
#include "support/SupportDefs.h"

// An absolute path name.
class BPath {
public:
    BPath() = default;
    explicit BPath(const char* path) { SetTo(path); }

    // `path` must be absolute; anything else leaves the object uninitialised.
    status_t SetTo(const char* path);
    void Unset();
    status_t InitCheck() const { return fStatus; }

    // NULL while uninitialised.
    const char* Path() const { return fStatus == B_OK ? fPath.String() : nullptr; }

private:
    status_t fStatus = B_NO_INIT;
    BString fPath;
};
