// SPDX-License-Identifier: MIT
#pragma once

#include "support/SupportDefs.h"

#include <sys/stat.h>
#include <sys/types.h>

static_assert(sizeof(off_t) == 8, "file sizes need a 64-bit off_t");

// Something the file system holds and can describe.
class BStatable {
public:
    virtual ~BStatable() = default;

    // Fills `st` as stat(2) does; B_OK, or why the node could not be asked.
    virtual status_t GetStat(struct stat* st) const = 0;

    // Stores the length in bytes into `size`; B_OK, or the GetStat failure,
    // in which case `size` is left as it was.
    status_t GetSize(off_t* size) const;
};
