// SPDX-License-Identifier: MIT
#pragma once

#include "support/String.h"
#include "support/SupportDefs.h"

// A reference to an entry of the file system, by its absolute path. A
// reference names the entry itself: a symbolic link is not followed.
struct entry_ref {
    BString path;
};

// Fills *ref for `path`; a relative path is taken from the working folder.
// The entry need not exist.
status_t get_ref_for_path(const char* path, entry_ref* ref);

class BPath;

// An entry of the file system. With `traverse`, it is the entry that a chain
// of symbolic links finally leads to.
class BEntry {
public:
    BEntry() = default;
    explicit BEntry(const entry_ref* ref, bool traverse = false);
    explicit BEntry(const char* path, bool traverse = false);

    status_t SetTo(const entry_ref* ref, bool traverse = false);
    status_t SetTo(const char* path, bool traverse = false);
    // B_OK, B_NO_INIT, or the negated errno of why the links could not be followed.
    status_t InitCheck() const { return fStatus; }

    // The reference of the folder that holds this entry.
    status_t GetParent(entry_ref* parent) const;
    // The entry's absolute path, with "." and ".." resolved and, when the
    // entry was made with traverse, every link followed.
    status_t GetPath(BPath* path) const;

private:
    status_t fStatus = B_NO_INIT;
    entry_ref fRef;
};
