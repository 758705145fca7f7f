// SPDX-License-Identifier: MIT
// What the key window says when the real ferncrypt ends early on the file
// once it has begun to write: after a failure or a signal it caught,
// ferncrypt has put the file back; after SIGKILL the file may be partly
// changed. A failure before the first write is in with_ferncrypt_test.cpp.

#include "FernSeal.h"
#include "Person.h"
#include "common/Fixture.h"
#include "common/process.h"
#include "interface/headless/HeadlessDisplay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char* kKey = "partial change key";

// Opens the window on `file`, types the key twice and presses `button`;
// `duringRun` runs meanwhile. Returns the alerts' texts, each with a line feed.
std::string alert_after(
    const std::filesystem::path& file, const char* button, const std::filesystem::path& captured,
    const std::function<void()>& duringRun = [] {})
{
    BMessage message(B_REFS_RECEIVED);
    entry_ref ref;
    get_ref_for_path(file.c_str(), &ref);
    message.AddRef("refs", &ref);
    Person person({{Act::Type, "Key:", kKey}, {Act::Type, "Retype:", kKey}, {Act::Click, button}});
    fixture::CapturedOutput output(captured);
    std::thread caller([&] { process_refs(entry_ref{}, &message, nullptr); });
    person.Use(headless::wait_for_window());
    duringRun();
    caller.join();
    output.Release();
    std::string texts; // one line for each alert
    for (const headless::AlertRecord& alert : headless::take_alerts())
        texts += std::string(alert.text.String()) + "\n";
    return texts;
}

// The ferncrypt that the window started: our only child of that name.
pid_t ferncrypt_child()
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string pid, name, state;
        pid_t parent = 0;
        if (stat >> pid >> name >> state >> parent && parent == getpid() && name == "(ferncrypt)")
            return pid_t(std::stoi(pid));
    }
    return -1;
}

// Waits until `file` holds `text`, for at most a minute.
bool await_text(const std::filesystem::path& file, const std::string& text)
{
    for (int tries = 0; tries < 60000; tries++) {
        if (fixture::read(file).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Writes beyond `limit` bytes fail in this process and its children, with
// SIGXFSZ ignored, while the object lives.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit)
    {
        getrlimit(RLIMIT_FSIZE, &fSaved);
        fSavedHandler = std::signal(SIGXFSZ, SIG_IGN);
        const rlimit lowered{limit, fSaved.rlim_max};
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &fSaved);
        std::signal(SIGXFSZ, fSavedHandler);
    }

private:
    rlimit fSaved{};
    void (*fSavedHandler)(int) = nullptr;
};

class PartialChange : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("PATH", FERNLOCK_BIN_DIR, 1);
        // The records of the runs, which a killed run leaves, are this
        // test's own.
        setenv("XDG_STATE_HOME", (folder / "state").c_str(), 1);
    }

    // What ferncrypt by hand makes of `content`.
    std::string transformed(const std::string& option, const std::string& content)
    {
        const auto reference = folder.write("reference", content);
        EXPECT_EQ(run({"ferncrypt", option, kKey, reference.string(), reference.string()}).status, 0);
        return fixture::read(reference);
    }

    fixture::Folder folder;
    std::filesystem::path captured = folder / "stdout";
};

// A write that fails halfway: ferncrypt puts back what it wrote, and the
// alert says that the file was not encrypted, which is true.
TEST_F(PartialChange, AWriteFailureHalfwayLeavesTheFileAsItWas)
{
    constexpr std::size_t kSize = 1 << 20, kLimit = 1 << 20;
    // One byte more than the limit allows once the zero fill is written.
    const std::string plain = pattern(kSize - 5);
    const auto file = folder.write("file", plain);

    std::string alert;
    {
        const FileSizeLimit limit(kLimit - 5);
        alert = alert_after(file, "Encrypt", captured);
    }
    EXPECT_EQ(alert, "The file was not encrypted: Cannot Write Output File!\n");
    EXPECT_TRUE(fixture::read(file) == plain) << "the file is not as it was";
}

// Sends SIGCONT to `pid` when it goes out of scope, so that a failed
// assertion cannot leave the process stopped and the window waiting on it.
class ContinueOnExit {
public:
    explicit ContinueOnExit(pid_t pid) : fPid(pid) {}
    ~ContinueOnExit() { kill(fPid, SIGCONT); }
    ContinueOnExit(const ContinueOnExit&) = delete;
    ContinueOnExit& operator=(const ContinueOnExit&) = delete;

private:
    pid_t fPid;
};

// A sparse file of 1 GiB, when the scratch folder has room for what
// ferncrypt reserves for it: with less room it fails before its progress
// text and a test would wait for that in vain.
bool make_large_file(const std::filesystem::path& file)
{
    constexpr off_t kSize = off_t{1} << 30;
    struct statvfs space {};
    if (statvfs(file.parent_path().c_str(), &space) != 0 ||
        static_cast<unsigned long long>(space.f_bavail) * space.f_frsize < static_cast<unsigned long long>(kSize))
        return false;
    write_file(file.string(), "");
    return truncate(file.c_str(), kSize) == 0;
}

// Stops the ferncrypt that the window started once it says `progress`, does
// `act` and lets it go on.
void while_stopped(const std::filesystem::path& captured, const char* progress, const std::function<void(pid_t)>& act)
{
    ASSERT_TRUE(await_text(captured, progress)) << fixture::read(captured);
    const pid_t ferncrypt = ferncrypt_child();
    ASSERT_GT(ferncrypt, 0);
    const ContinueOnExit resume(ferncrypt);
    ASSERT_EQ(kill(ferncrypt, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(ferncrypt, &status, WUNTRACED), ferncrypt) << "the run ended before it stopped";
    ASSERT_TRUE(WIFSTOPPED(status));
    act(ferncrypt);
}

bool all_zero(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::string piece(1 << 20, '\0');
    while (in.read(piece.data(), std::streamsize(piece.size())) || in.gcount() > 0)
        if (piece.find_first_not_of('\0') < std::size_t(in.gcount()))
            return false;
    return true;
}

// The file shrinks under a run that is stopped halfway: reading fails once
// ferncrypt goes on, and it puts back what is left of the file.
TEST_F(PartialChange, AReadFailureHalfwaySaysTheFileWasNotChanged)
{
    const auto file = folder / "file";
    if (!make_large_file(file))
        GTEST_SKIP() << "the scratch folder's file system has less than the 1 GiB free that ferncrypt reserves";

    const std::string alert = alert_after(file, "Decrypt", captured, [&] {
        while_stopped(captured, "Decrypting...", [&](pid_t) { ASSERT_EQ(truncate(file.c_str(), 0), 0); });
    });
    EXPECT_EQ(alert, "The file was not decrypted: Cannot Read Input File!\n");
    EXPECT_NE(fixture::read(captured).find("ERROR: Cannot Read Input File!"), std::string::npos);
}

// Whether the first block of `file` has been written over: it is no longer
// all zero. Waits for at most a minute.
bool await_first_write(const std::filesystem::path& file)
{
    for (int tries = 0; tries < 60000; tries++) {
        std::ifstream in(file, std::ios::binary);
        char block[16] = {};
        if (in.read(block, sizeof block) &&
            std::string_view(block, sizeof block).find_first_not_of('\0') != std::string_view::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Logging out sends SIGTERM, which ferncrypt catches: the file is put back,
// and the alert says so. SIGKILL cannot be caught: the alert says that the
// file may be partly changed, and it is; the run's record, which ferncrypt
// makes before its first write, lets the same key finish or undo it.
TEST_F(PartialChange, ASignalMidRunIsReportedAsWhatItLeft)
{
    const auto file = folder / "file";
    if (!make_large_file(file))
        GTEST_SKIP() << "the scratch folder's file system has less than the 1 GiB free that ferncrypt reserves";

    std::string alert = alert_after(file, "Encrypt", captured, [&] {
        while_stopped(captured, "Encrypting...", [](pid_t ferncrypt) { ASSERT_EQ(kill(ferncrypt, SIGTERM), 0); });
    });
    EXPECT_EQ(alert, "The file was not encrypted: ferncrypt was stopped by signal 15 (Terminated) and put the file "
                     "back as it was.\n");
    EXPECT_EQ(std::filesystem::file_size(file), std::uintmax_t{1} << 30);
    EXPECT_TRUE(all_zero(file)) << "the file is not as it was";

    alert = alert_after(file, "Encrypt", captured, [&] {
        while_stopped(captured, "Encrypting...", [&](pid_t ferncrypt) {
            // Some chunks are written before the kill lands.
            ASSERT_EQ(kill(ferncrypt, SIGCONT), 0);
            ASSERT_TRUE(await_first_write(file)) << "ferncrypt wrote nothing";
            ASSERT_EQ(kill(ferncrypt, SIGKILL), 0);
        });
    });
    EXPECT_EQ(alert, "The file may be partly encrypted: ferncrypt was stopped by signal 9 (Killed) while it worked "
                     "on the file, before it could put it back. With the same 128-bit key as the interrupted "
                     "encryption, Encrypt finishes it, Decrypt puts the file back as it was before it.\n");
}

} // namespace
