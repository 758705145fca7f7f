// SPDX-License-Identifier: MIT
#include "common/Fixture.h"
#include "storage/Entry.h"
#include "storage/Path.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

namespace {

// Checks how entries and paths resolve names on a real file system, against a small tree of files
// and symbolic links. SetUp builds that tree anew for each test in a folder the fixture holds.
// Path() runs a name through get_ref_for_path, BEntry and BPath and returns text, so that one
// table can cover successes and both kinds of failure. The other tests use the classes directly
// for relative names, parents and errors.
class Entries : public testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directory(folder / "sub");
        folder.write("sub/file", "x");
        // Link targets are relative to the folder that holds the link, not to the working folder.
        std::filesystem::create_symlink("sub/file", folder / "link");
        std::filesystem::create_symlink("link", folder / "link-to-link");
        std::filesystem::create_symlink("sub", folder / "sub-link");
        // Nothing named "missing" is ever created, so this link can be named but not followed.
        std::filesystem::create_symlink("missing", folder / "dangling");
    }

    std::string Path(const std::string& relative, bool traverse)
    {
        entry_ref ref;
        if (get_ref_for_path((folder / relative).c_str(), &ref) != B_OK)
            return "(no reference)";
        BPath path;
        // A failure here needs no check of its own: it leaves the path unset, which the next line
        // reports.
        BEntry(&ref, traverse).GetPath(&path);
        return path.Path() == nullptr ? "(no path)" : path.Path();
    }

    fixture::Folder folder;
};

TEST_F(Entries, PathsWithAndWithoutTraversal)
{
    const std::string file = (folder / "sub/file").string();
    struct Row {
        const char* entry;
        bool traverse;
        std::string path;
    };
    // A reference needs only the containing folder to exist: "missing" gets one and fails later
    // for want of a path, while "no-folder/file" fails at the reference.
    const Row rows[] = {
        {"sub/file", true, file},
        {"sub/file", false, file},
        {"link", true, file},
        {"link", false, (folder / "link").string()},
        {"link-to-link", true, file},
        {"sub-link/file", false, file}, // a link in the folder's path is followed
        {"sub/../sub/./file", true, file},
        {"sub/..", false, folder.path().string()},
        {"dangling", true, "(no path)"},
        {"dangling", false, (folder / "dangling").string()},
        {"missing", true, "(no path)"},
        {"no-folder/file", true, "(no reference)"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Path(row.entry, row.traverse), row.path) << row.entry << (row.traverse ? " traversed" : "");
}

TEST_F(Entries, RelativePathsStartAtTheWorkingFolder)
{
    const auto saved = std::filesystem::current_path();
    std::filesystem::current_path(folder / "sub");
    entry_ref ref;
    const status_t status = get_ref_for_path("file", &ref);
    // The working folder belongs to the whole process, so it is put back before an assertion can
    // leave the test.
    std::filesystem::current_path(saved);
    ASSERT_EQ(status, B_OK);
    EXPECT_STREQ(ref.path.String(), (folder / "sub/file").c_str());
}

TEST_F(Entries, Parent)
{
    entry_ref parent;
    ASSERT_EQ(BEntry((folder / "sub/file").c_str()).GetParent(&parent), B_OK);
    EXPECT_STREQ(parent.path.String(), (folder / "sub").c_str());
    ASSERT_EQ(BEntry("/tmp").GetParent(&parent), B_OK);
    EXPECT_STREQ(parent.path.String(), "/");
    EXPECT_NE(BEntry("/").GetParent(&parent), B_OK);
}

TEST_F(Entries, FailuresLeaveNoPath)
{
    BEntry unset;
    // Starts with a path set, so that the null below proves a failed GetPath clears what was
    // there.
    BPath path("/left/over");
    EXPECT_EQ(unset.InitCheck(), B_NO_INIT);
    EXPECT_NE(unset.GetPath(&path), B_OK);
    EXPECT_EQ(path.Path(), nullptr);

    BEntry dangling((folder / "dangling").c_str(), true);
    EXPECT_EQ(dangling.InitCheck(), -ENOENT);
    EXPECT_EQ(BEntry("", true).InitCheck(), B_BAD_VALUE);
    // BPath does not complete a relative name from the working folder; it stays unset.
    EXPECT_EQ(BPath("relative").Path(), nullptr);
}

} // namespace
