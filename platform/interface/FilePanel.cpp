// SPDX-License-Identifier: MIT
#include "interface/FilePanel.h"

#include "interface/FilePanelBackend.h"

BFilePanel::BFilePanel(const char* title) : fTitle(title) {}

bool BFilePanel::Go(entry_ref* ref)
{
    BString path;
    return backend::run_file_panel(this, &path) && get_ref_for_path(path.String(), ref) == B_OK;
}
