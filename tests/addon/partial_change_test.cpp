// SPDX-License-Identifier: MIT
// What the key window says when the real ferncrypt fails on the file once it
// has begun to write: the file in place may hold a changed beginning and an
// unchanged rest. A failure before the first write, which leaves the file as
// it was, is in with_ferncrypt_test.cpp.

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
    void SetUp() override { setenv("PATH", FERNLOCK_BIN_DIR, 1); }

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

// A write that fails halfway: the beginning is encrypted, the rest as it was,
// exactly as the alert says.
TEST_F(PartialChange, AWriteFailureHalfwaySaysTheBeginningMayBeChanged)
{
    constexpr std::size_t kSize = 1 << 20, kLimit = 200000;
    const std::string plain = pattern(kSize);
    const std::string encrypted = transformed("-e128", plain);
    const auto file = folder.write("file", plain);

    std::string alert;
    {
        const FileSizeLimit limit(kLimit);
        alert = alert_after(file, "Encrypt", captured);
    }
    EXPECT_EQ(alert, "The file may be partly encrypted: Cannot Write Output File! Its beginning may be encrypted "
                     "and the rest is as it was; restore it from a copy.\n");
    EXPECT_EQ(fixture::read(file), encrypted.substr(0, kLimit) + plain.substr(kLimit));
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

// The file shrinks under a run that is stopped halfway: reading fails once
// ferncrypt goes on, after it has changed the file's beginning.
TEST_F(PartialChange, AReadFailureHalfwaySaysTheBeginningMayBeChanged)
{
    constexpr off_t kSize = off_t{1} << 30;
    // ferncrypt reserves the whole result before it writes: with less room it
    // fails before "Decrypting..." and the test would wait out its poll.
    struct statvfs space {};
    ASSERT_EQ(statvfs(folder.path().c_str(), &space), 0);
    if (static_cast<unsigned long long>(space.f_bavail) * space.f_frsize < static_cast<unsigned long long>(kSize))
        GTEST_SKIP() << "the scratch folder's file system has less than the 1 GiB free that ferncrypt reserves for "
                        "the file";

    const auto file = folder.write("file", "");
    ASSERT_EQ(truncate(file.c_str(), kSize), 0);

    const std::string alert = alert_after(file, "Decrypt", captured, [&] {
        ASSERT_TRUE(await_text(captured, "Decrypting...")) << fixture::read(captured);
        const pid_t ferncrypt = ferncrypt_child();
        ASSERT_GT(ferncrypt, 0);
        const ContinueOnExit resume(ferncrypt);
        ASSERT_EQ(kill(ferncrypt, SIGSTOP), 0);
        int status = 0;
        ASSERT_EQ(waitpid(ferncrypt, &status, WUNTRACED), ferncrypt) << "the run ended before it stopped";
        ASSERT_TRUE(WIFSTOPPED(status));
        ASSERT_EQ(truncate(file.c_str(), 0), 0);
        ASSERT_EQ(kill(ferncrypt, SIGCONT), 0);
    });
    EXPECT_EQ(alert, "The file may be partly decrypted: Cannot Read Input File! Its beginning may be decrypted "
                     "and the rest is as it was; restore it from a copy.\n");
    EXPECT_NE(fixture::read(captured).find("ERROR: Cannot Read Input File!"), std::string::npos);
}

} // namespace
