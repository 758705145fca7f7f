// SPDX-License-Identifier: MIT
#pragma once

// What the headless display lets a test see of file panels: each one is
// closed at once, with the choice that choose_in_panels set (none at first).

#include "support/String.h"

#include <vector>

namespace headless {

// From now on, panels are closed with `path` chosen, or without a choice
// when `path` is NULL.
void choose_in_panels(const char* path);

// The titles of the panels shown since the last call, oldest first.
std::vector<BString> take_panels();

} // namespace headless
