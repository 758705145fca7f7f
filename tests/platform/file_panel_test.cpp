// SPDX-License-Identifier: MIT
// The file panel on the headless display: what a person chooses comes back
// as a reference by absolute path, and closing the panel chooses nothing.

#include "common/Fixture.h"
#include "interface/FilePanel.h"
#include "interface/headless/HeadlessFilePanel.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(FilePanel, ChoiceComesBackByAbsolutePath)
{
    fixture::Folder folder;
    folder.write("chosen", "");
    const auto saved = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    headless::choose_in_panels("chosen");
    entry_ref ref;
    const bool chosen = BFilePanel("Pick one").Go(&ref);
    std::filesystem::current_path(saved);
    headless::choose_in_panels(nullptr);

    EXPECT_TRUE(chosen);
    EXPECT_EQ(std::string(ref.path.String()), (folder / "chosen").string());
    const std::vector<BString> titles = headless::take_panels();
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_STREQ(titles[0].String(), "Pick one");
}

TEST(FilePanel, ClosedWithoutAChoice)
{
    headless::choose_in_panels(nullptr);
    entry_ref ref;
    ref.path = "untouched";
    EXPECT_FALSE(BFilePanel("Fernlock").Go(&ref));
    EXPECT_STREQ(ref.path.String(), "untouched");
    EXPECT_EQ(headless::take_panels().size(), 1u);
}

} // namespace
