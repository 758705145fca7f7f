// SPDX-License-Identifier: MIT
// The key window with the real ferncrypt: the file is transformed in place
// exactly as running ferncrypt by hand would transform it, and when ferncrypt
// refuses, its own reason is what the alert gives.

#include "FernSeal.h"
#include "Person.h"
#include "common/Fixture.h"
#include "common/process.h"
#include "interface/headless/HeadlessDisplay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
// One whole block and a partial one.
const std::string kPlain = "Fernlock test: one block +.";

// Opens the window on `file`, takes `steps` in it and returns the texts of
// the alerts it showed.
std::vector<std::string> use_window(const std::filesystem::path& file, std::vector<Step> steps)
{
    BMessage message(B_REFS_RECEIVED);
    entry_ref ref;
    get_ref_for_path(file.c_str(), &ref);
    message.AddRef("refs", &ref);
    Person person(std::move(steps));
    std::thread caller([&] { process_refs(entry_ref{}, &message, nullptr); });
    person.Use(headless::wait_for_window());
    caller.join();
    EXPECT_FALSE(person.OutlivedSteps());
    std::vector<std::string> texts;
    for (const headless::AlertRecord& alert : headless::take_alerts())
        texts.emplace_back(alert.text.String());
    return texts;
}

TEST(WithFerncrypt, EncryptsInPlaceAsFerncryptDoesAndDecryptRestores)
{
    setenv("PATH", FERNLOCK_BIN_DIR, 1);
    fixture::Folder folder;
    // The runs' records are this test's own.
    setenv("XDG_STATE_HOME", (folder / "state").c_str(), 1);
    const auto file = folder.write("file", kPlain);
    const auto reference = folder.write("reference", kPlain);
    // ferncrypt by hand, found on the PATH as the window finds it.
    ASSERT_EQ(run({"ferncrypt", "-e256", kKey, reference.string(), reference.string()}).status, 0);

    EXPECT_TRUE(
        use_window(
            file,
            {{Act::Type, "Key:", kKey}, {Act::Type, "Retype:", kKey}, {Act::Click, "256Bit"}, {Act::Click, "Encrypt"}})
            .empty());
    EXPECT_EQ(fixture::read(file), fixture::read(reference));
    EXPECT_NE(fixture::read(file), kPlain);

    EXPECT_TRUE(
        use_window(
            file,
            {{Act::Type, "Key:", kKey}, {Act::Type, "Retype:", kKey}, {Act::Click, "256Bit"}, {Act::Click, "Decrypt"}})
            .empty());
    // The last block was zero-filled, and nothing takes the fill away.
    EXPECT_EQ(fixture::read(file), kPlain + std::string(32 - kPlain.size(), '\0'));
}

// The chosen file is swapped, after the window opened on it, for a link to
// another of the user's files, or for another file: the run refuses the path
// that names another file now, and neither file changes.
TEST(WithFerncrypt, AFileSwappedAfterTheWindowOpenedIsRefused)
{
    setenv("PATH", FERNLOCK_BIN_DIR, 1);
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "a link" : "another file");
        fixture::Folder folder;
        setenv("XDG_STATE_HOME", (folder / "state").c_str(), 1);
        const auto chosen = folder.write("chosen", kPlain);
        const auto other = folder.write("other", "another file of the user's");
        BMessage message(B_REFS_RECEIVED);
        entry_ref ref;
        get_ref_for_path(chosen.c_str(), &ref);
        message.AddRef("refs", &ref);
        Person person(
            {{Act::Type, "Key:", kKey}, {Act::Type, "Retype:", kKey}, {Act::Click, "256Bit"}, {Act::Click, "Encrypt"}});
        std::thread caller([&] { process_refs(entry_ref{}, &message, nullptr); });
        BWindow* window = headless::wait_for_window();
        std::filesystem::rename(chosen, folder / "moved");
        if (link)
            std::filesystem::create_symlink(other, chosen);
        else
            std::filesystem::copy_file(other, chosen);
        person.Use(window);
        caller.join();
        const std::vector<headless::AlertRecord> alerts = headless::take_alerts();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_TRUE(std::string(alerts[0].text.String()).starts_with("The file was not encrypted"))
            << alerts[0].text.String();
        EXPECT_EQ(fixture::read(folder / "moved"), kPlain);
        EXPECT_EQ(fixture::read(other), "another file of the user's");
        EXPECT_EQ(fixture::read(chosen), "another file of the user's");
    }
}

// Refused before anything is written, in either direction: the alert says the
// file was not changed, and it was not.
TEST(WithFerncrypt, AFolderIsRefusedWithFerncryptsReason)
{
    setenv("PATH", FERNLOCK_BIN_DIR, 1);
    fixture::Folder scratch;
    setenv("XDG_STATE_HOME", (scratch / "state").c_str(), 1);
    const auto folder = scratch / "folder";
    std::filesystem::create_directory(folder);
    const auto file = scratch.write("folder/file", kPlain);

    const struct {
        const char* button;
        const char* alert;
    } runs[] = {{"Encrypt", "The file was not encrypted: Cannot Initialize Input File!"},
                {"Decrypt", "The file was not decrypted: Cannot Initialize Input File!"}};
    for (const auto& [button, alert] : runs) {
        SCOPED_TRACE(button);
        fixture::CapturedOutput output(scratch / "stdout");
        const auto alerts =
            use_window(folder, {{Act::Type, "Key:", kKey}, {Act::Type, "Retype:", kKey}, {Act::Click, button}});
        EXPECT_EQ(alerts, std::vector<std::string>{alert});
        EXPECT_TRUE(output.Release().ends_with("\nERROR: Cannot Initialize Input File!\n"));
        EXPECT_EQ(fixture::read(file), kPlain);
    }
}

} // namespace
