// SPDX-License-Identifier: MIT
#pragma once

#include "storage/Entry.h"
#include "support/SupportDefs.h"

#include <string>
#include <vector>

// A message: a code in `what` and named fields. Only entry references are
// carried, which is all that a file manager's "refs" field needs.
class BMessage {
public:
    BMessage() = default;
    explicit BMessage(uint32 what) : what(what) {}

    // Appends `ref` to the field `name`, which is made when missing.
    status_t AddRef(const char* name, const entry_ref* ref);
    // B_OK while the field holds an entry at `index`; B_NAME_NOT_FOUND or
    // B_BAD_INDEX otherwise.
    status_t FindRef(const char* name, int32 index, entry_ref* ref) const;

    uint32 what = 0;

private:
    struct RefField {
        std::string name;
        std::vector<entry_ref> refs;
    };

    std::vector<RefField> fRefFields;
};
