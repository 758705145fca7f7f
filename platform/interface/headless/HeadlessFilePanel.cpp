// SPDX-License-Identifier: MIT
#include "interface/headless/HeadlessFilePanel.h"
#include "interface/FilePanel.h"
#include "interface/FilePanelBackend.h"

#include <mutex>
#include <optional>
#include <utility>

namespace {

// Answers file panels without showing them: run_file_panel notes each title and returns at once
// with the choice set beforehand. The choice and the titles share one lock.
struct Panels {
    std::mutex lock;
    std::optional<BString> choice;
    std::vector<BString> shown;
};

Panels& panels()
{
    static Panels* all = new Panels;
    return *all;
}

} // namespace

namespace backend {

bool run_file_panel(const BFilePanel* panel, BString* path)
{
    std::lock_guard lock(panels().lock);
    panels().shown.emplace_back(panel->Title());
    // The title is already noted, so a panel closed without a choice is listed too; `path` is left
    // untouched.
    if (!panels().choice)
        return false;
    *path = *panels().choice;
    return true;
}

} // namespace backend

namespace headless {

void choose_in_panels(const char* path)
{
    std::lock_guard lock(panels().lock);
    panels().choice = path == nullptr ? std::nullopt : std::optional<BString>(path);
}

std::vector<BString> take_panels()
{
    std::lock_guard lock(panels().lock);
    // The choice stays set; only the titles are cleared.
    return std::exchange(panels().shown, {});
}

} // namespace headless
