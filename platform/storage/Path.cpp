// SPDX-License-Identifier: MIT
#include "storage/Path.h"

// Keeps absolute names only; a null, empty or relative one leaves B_BAD_VALUE and no path.
status_t BPath::SetTo(const char* path)
{
    Unset();
    if (path == nullptr || path[0] != '/')
        return fStatus = B_BAD_VALUE;
    fPath = path;
    return fStatus = B_OK;
}

void BPath::Unset()
{
    fPath = "";
    fStatus = B_NO_INIT;
}
