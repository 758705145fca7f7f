// SPDX-License-Identifier: MIT
#pragma once

// The file panel's part of the seam between the kit and a toolkit (see
// Backend.h): each backend defines it. Nothing outside the kit includes this
// header.

#include "support/String.h"

class BFilePanel;

namespace backend {

// Shows the panel and waits until it is closed; true, with *path set to the
// chosen file's path, when a file was chosen.
bool run_file_panel(const BFilePanel* panel, BString* path);

} // namespace backend
