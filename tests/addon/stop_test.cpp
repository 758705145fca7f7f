// SPDX-License-Identifier: MIT
// Stop, with the real ferncrypt: pressed at a random point of a run, in
// either direction, it leaves the file exactly as it was, and the alert says
// so. The run is held (SIGSTOP) at the point, so that it cannot end before
// the window's signal has arrived; that signal is then waiting for it.
// ferncrypt reads at offsets, which moves no file position: how far it has
// got is what it has read.

#include "FernSeal.h"
#include "PAppWindow.h"
#include "Person.h"
#include "common/Fixture.h"
#include "interface/headless/HeadlessDisplay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

constexpr const char* kKey = "a key to stop with";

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

// How many bytes `pid` has read so far, the key's among them; -1 when that
// cannot be read: a process that may not dump its core shows it only to a
// reader who may trace it.
long long bytes_read(pid_t pid)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string field;
    long long count = -1;
    while (io >> field >> count)
        if (field == "rchar:")
            return count;
    return -1;
}

// The state letter /proc gives `pid` ('T' stopped, 'Z' ended), or 0 once it
// is gone.
char state(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field, name;
    char letter = 0;
    // A name in parentheses with no space: ferncrypt's.
    stat >> field >> name >> letter;
    return letter;
}

// Whether `pid` has `signal` waiting for it.
bool pending(pid_t pid, int signal)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("ShdPnd:") || line.starts_with("SigPnd:")) {
            if ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0)
                return true;
        }
    }
    return false;
}

template <typename Condition>
bool await(Condition condition)
{
    for (int tries = 0; tries < 60000; tries++) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// Whether `pid`, sent SIGSTOP, is stopped; a ferncrypt that has ended (a
// zombie takes SIGSTOP too) is not.
bool stopped(pid_t pid)
{
    return await([&] {
               const char now = state(pid);
               return now != 'R' && now != 'S' && now != 'D';
           }) &&
           state(pid) == 'T';
}

TEST(Stop, AtRandomPointsLeavesTheFileAsItWas)
{
    setenv("PATH", FERNLOCK_BIN_DIR, 1);
    // The table cipher on two threads takes a tenth of a second or more over
    // the file, where the AES instructions on four would be done in a few
    // milliseconds: long enough to be caught at its point on a loaded machine.
    setenv("FERNCRYPT_ENGINE", "table", 1);
    setenv("FERNCRYPT_THREADS", "2", 1);
    fixture::Folder folder;
    // The runs' records are this test's own.
    setenv("XDG_STATE_HOME", (folder / "state").c_str(), 1);
    // Not a whole number of blocks: a finished run would have grown it.
    std::string original(48 * 1024 * 1024 + 5, '\0');
    std::mt19937 random(std::random_device{}());
    for (char& byte : original)
        byte = char(random());
    const auto file = folder.write("file", original);
    std::uniform_int_distribution<long long> point(0, static_cast<long long>(original.size() / 2));

    for (const char* button : {"Encrypt", "Decrypt", "Encrypt", "Decrypt"}) {
        const long long at = point(random);
        SCOPED_TRACE(std::string(button) + " stopped at byte " + std::to_string(at));
        BMessage message(B_REFS_RECEIVED);
        entry_ref ref;
        get_ref_for_path(file.c_str(), &ref);
        message.AddRef("refs", &ref);
        Person person({{Act::Type, "Key:", kKey}, {Act::Type, "Retype:", kKey}, {Act::Click, button}});
        fixture::CapturedOutput output(folder / "stdout");
        std::thread caller([&] { process_refs(entry_ref{}, &message, nullptr); });
        BWindow* window = headless::wait_for_window();
        person.Use(window);

        // Held at the point, then stopped: the run cannot end before the
        // window's signal waits for it.
        pid_t child = -1;
        long long read = -1;
        const bool reached = await([&] {
            return (child > 0 || (child = ferncrypt_child()) > 0) && ((read = bytes_read(child)) < 0 || read >= at);
        });
        // Only a held ferncrypt keeps the window open: otherwise the run may
        // have ended, and the window with it, so nothing is posted to it.
        const bool sent = reached && read >= 0 && kill(child, SIGSTOP) == 0;
        const bool held = sent && stopped(child);
        if (held)
            window->PostMessage(kStop);
        const bool signalled = held && await([&] { return pending(child, SIGTERM); });
        if (sent)
            kill(child, SIGCONT);
        caller.join();
        output.Release();
        if (reached && read < 0)
            GTEST_SKIP() << "cannot see how far ferncrypt has read (needs CAP_SYS_PTRACE)";
        ASSERT_TRUE(reached) << "ferncrypt never got to the point, so the run went on to its end unstopped";
        ASSERT_TRUE(held) << "ferncrypt could not be held at the point";
        EXPECT_TRUE(signalled) << "the window sent no signal";

        std::vector<std::string> texts;
        for (const headless::AlertRecord& alert : headless::take_alerts())
            texts.emplace_back(alert.text.String());
        const std::string done = std::string(button) == "Encrypt" ? "encrypted" : "decrypted";
        EXPECT_EQ(texts, std::vector<std::string>{"The file was not " + done +
                                                  ": the run was stopped, and the file is as it was."});
        EXPECT_FALSE(person.OutlivedSteps());
        ASSERT_TRUE(fixture::read(file) == original) << "the file differs from the original";
    }
}

} // namespace
