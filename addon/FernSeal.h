// SPDX-License-Identifier: MIT
#pragma once

#include "app/Message.h"
#include "storage/Entry.h"

// The add-on's entry point, looked up by this plain name by whatever loads
// the add-on. Opens the key window for the last entry in the "refs" field of
// `message` and returns once that window has closed. `directory`, the folder
// the entries were chosen in, and `reserved` are not read; `message` stays
// the caller's.
extern "C" __attribute__((visibility("default"))) void process_refs(entry_ref directory, BMessage* message,
                                                                    void* reserved);
