// SPDX-License-Identifier: MIT
#include "common/Fixture.h"
#include "kernel/ChildProcess.h"
#include "kernel/OS.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::atomic<bool> ran{false};

int32 note_and_return(void* value)
{
    ran = true;
    return *static_cast<int32*>(value);
}

int32 report_own_id(void* id)
{
    *static_cast<thread_id*>(id) = find_thread(nullptr);
    return B_OK;
}

TEST(Threads, WaitGivesTheExitValue)
{
    int32 value = 42;
    const thread_id thread = spawn_thread(note_and_return, "exit value", B_NORMAL_PRIORITY, &value);
    ASSERT_GT(thread, 0);
    ASSERT_EQ(resume_thread(thread), B_OK);
    status_t exitValue = B_OK;
    EXPECT_EQ(wait_for_thread(thread, &exitValue), B_OK);
    EXPECT_EQ(exitValue, 42);
}

TEST(Threads, SpawnedThreadsWaitUntilResumed)
{
    ran = false;
    int32 value = 0;
    const thread_id thread = spawn_thread(note_and_return, "suspended", B_NORMAL_PRIORITY, &value);
    // Time enough for a thread that was not held back to have run.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(ran);
    // Waiting for a suspended thread lets it run, or the wait would never end.
    EXPECT_EQ(wait_for_thread(thread, nullptr), B_OK);
    EXPECT_TRUE(ran);
}

TEST(Threads, WaitForAnEndedThreadReturnsAtOnce)
{
    ran = false;
    int32 value = 7;
    const thread_id thread = spawn_thread(note_and_return, "ended", B_NORMAL_PRIORITY, &value);
    resume_thread(thread);
    while (!ran)
        std::this_thread::yield();
    status_t exitValue = B_OK;
    EXPECT_EQ(wait_for_thread(thread, &exitValue), B_OK);
    EXPECT_EQ(exitValue, 7);
    // Its identifier is gone once waited for.
    EXPECT_EQ(wait_for_thread(thread, &exitValue), B_BAD_THREAD_ID);
    EXPECT_EQ(resume_thread(thread), B_BAD_THREAD_ID);
}

TEST(Threads, FindThread)
{
    thread_id seen = 0;
    const thread_id thread = spawn_thread(report_own_id, "findable", B_NORMAL_PRIORITY, &seen);
    wait_for_thread(thread, nullptr);
    EXPECT_EQ(seen, thread);
    EXPECT_EQ(find_thread("findable"), B_NAME_NOT_FOUND);
    EXPECT_GT(find_thread(nullptr), 0);
    EXPECT_EQ(find_thread(nullptr), find_thread(nullptr));
    EXPECT_NE(find_thread(nullptr), thread);
}

class Child : public testing::Test {
protected:
    // Starts the stub with `arguments` after its name and reads its output
    // to the end.
    status_t Run(const std::vector<std::string>& arguments, const fixture::StubOrders& orders,
                 ChildProcess::Ending* ending)
    {
        fixture::use_stub(orders, log);
        std::vector<const char*> argv{"ferncrypt"};
        for (const std::string& argument : arguments)
            argv.push_back(argument.c_str());
        argv.push_back(nullptr);
        ChildProcess child;
        if (const status_t started = child.Start(argv.data()); started != B_OK)
            return started;
        char buffer[7]; // small, so that the output comes in several reads
        ssize_t count;
        while ((count = child.ReadOutput(buffer, sizeof buffer)) > 0)
            output.append(buffer, std::size_t(count));
        return child.Wait(ending);
    }

    fixture::Folder folder;
    std::filesystem::path log = folder / "arguments";
    std::string output;
};

TEST_F(Child, ArgumentsArriveUnchanged)
{
    // Each would be split, expanded or cut by a command interpreter.
    const std::vector<std::string> arguments{"two words", "",         "  ",          "$HOME",       "*",
                                             "a;b",       "'quoted'", "\"dq\"",      "back\\slash", "line\nfeed",
                                             "tab\there", "-e256",    "\xc3\xa9\xff"};
    ChildProcess::Ending ending;
    ASSERT_EQ(Run(arguments, {}, &ending), B_OK);
    EXPECT_EQ(fixture::stub_arguments(log), arguments);
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, 0);
}

TEST_F(Child, OutputAndExitStatus)
{
    ChildProcess::Ending ending;
    ASSERT_EQ(Run({}, {.output = "Encrypting...\nERROR: Cannot Initialize Input File!\n", .status = 1}, &ending), B_OK);
    EXPECT_EQ(output, "Encrypting...\nERROR: Cannot Initialize Input File!\n");
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, 1);
}

TEST_F(Child, EndedBySignal)
{
    ChildProcess::Ending ending;
    ASSERT_EQ(Run({}, {.signal = SIGTERM}, &ending), B_OK);
    EXPECT_FALSE(ending.exited);
    EXPECT_EQ(ending.status, SIGTERM);
}

TEST_F(Child, NotOnThePath)
{
    setenv("PATH", folder.path().c_str(), 1);
    const char* argv[] = {"ferncrypt", nullptr};
    ChildProcess child;
    EXPECT_EQ(child.Start(argv), -ENOENT);
    ChildProcess::Ending ending;
    EXPECT_EQ(child.Wait(&ending), B_NO_INIT);
}

void ignore(int) {}

TEST_F(Child, SignalsDoNotCutTheWaitShort)
{
    // A handler installed without SA_RESTART makes blocking calls fail with
    // EINTR each time the timer fires.
    struct sigaction action {};
    action.sa_handler = ignore;
    sigaction(SIGALRM, &action, nullptr);
    const itimerval every{{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every, nullptr);

    ChildProcess::Ending ending;
    const status_t result = Run({"x"}, {.output = "slow\n", .status = 5, .sleepMilliseconds = 200}, &ending);

    const itimerval stop{};
    setitimer(ITIMER_REAL, &stop, nullptr);
    ASSERT_EQ(result, B_OK);
    EXPECT_EQ(output, "slow\n");
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, 5);
}

// The descriptors that the test's only running child holds, by number.
std::set<int> child_descriptors()
{
    std::string children;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        children += fixture::read(task.path() / "children");
    std::set<int> numbers;
    const int child = std::atoi(children.c_str());
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/fd"))
        numbers.insert(std::stoi(fd.path().filename().string()));
    return numbers;
}

// What the window hands over goes in on the channel, what ferncrypt reports
// comes back on it; the child holds its standard streams and the channel,
// and none of the other descriptors open here.
TEST_F(Child, ChannelCarriesTheKeyInAndProgressOut)
{
    const int stray = open(folder.write("stray", "").c_str(), O_RDONLY); // inheritable
    ASSERT_GE(stray, 0);
    fixture::use_stub({.sleepMilliseconds = 400, .progressReports = 3}, log);
    const char* argv[] = {"ferncrypt", "--key-fd=5", "--progress-fd=5", nullptr};
    ChildProcess child;
    ASSERT_EQ(child.Start(argv, 5), B_OK);
    EXPECT_EQ(child.SendAndEnd("a secret", 8), B_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(child_descriptors(), (std::set<int>{0, 1, 2, 5}));
    std::string reports;
    char buffer[3];
    ssize_t count;
    while ((count = child.ReadChannel(buffer, sizeof buffer)) > 0)
        reports.append(buffer, std::size_t(count));
    EXPECT_EQ(count, 0);
    // Ready for the key first, as ferncrypt says on such a channel.
    EXPECT_EQ(reports, "READY\n1 3\n2 3\n3 3\n");
    ChildProcess::Ending ending;
    ASSERT_EQ(child.Wait(&ending), B_OK);
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(fixture::stub_key(log), "a secret");
    close(stray);
}

// A child that went without reading: the answer is a broken pipe, not the
// end of this process by SIGPIPE.
TEST_F(Child, SendingToAChildThatWentFails)
{
    fixture::use_stub({}, log);
    const char* argv[] = {"ferncrypt", nullptr};
    ChildProcess child;
    ASSERT_EQ(child.Start(argv, 3), B_OK);
    char buffer[16];
    while (child.ReadOutput(buffer, sizeof buffer) > 0) {
    }
    ChildProcess::Ending ending;
    // Its end of the channel is closed once it has ended.
    while (waitid(P_ALL, 0, nullptr, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    EXPECT_EQ(child.SendAndEnd("key", 3), -EPIPE);
    ASSERT_EQ(child.Wait(&ending), B_OK);
    EXPECT_TRUE(ending.exited);
}

TEST_F(Child, SignalEndsARunningChildOnly)
{
    fixture::use_stub({.sleepMilliseconds = 20000}, log);
    const char* argv[] = {"ferncrypt", nullptr};
    ChildProcess child;
    ASSERT_EQ(child.Start(argv), B_OK);
    EXPECT_EQ(child.Signal(SIGTERM), B_OK);
    ChildProcess::Ending ending;
    ASSERT_EQ(child.Wait(&ending), B_OK);
    EXPECT_FALSE(ending.exited);
    EXPECT_EQ(ending.status, SIGTERM);
    // Waited for: its number may be another process's by now.
    EXPECT_EQ(child.Signal(SIGTERM), B_NO_INIT);
}

// A host that ignores and blocks SIGTERM (as a launcher may have left it)
// still starts a child that SIGTERM ends; a SIGHUP that the host ignores, as
// under nohup, the child ignores too.
TEST_F(Child, StartsWithSigtermAtItsDefaultAndNothingBlocked)
{
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    struct sigaction saved {};
    struct sigaction savedHangUp {};
    sigaction(SIGTERM, &ignored, &saved);
    sigaction(SIGHUP, &ignored, &savedHangUp);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, &term, &mask);

    fixture::use_stub({.sleepMilliseconds = 20000}, log);
    const char* argv[] = {"ferncrypt", nullptr};
    ChildProcess child;
    const status_t started = child.Start(argv);
    if (started == B_OK) {
        child.Signal(SIGHUP);
        child.Signal(SIGTERM);
    }
    ChildProcess::Ending ending;
    const status_t waited = child.Wait(&ending);

    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    sigaction(SIGTERM, &saved, nullptr);
    sigaction(SIGHUP, &savedHangUp, nullptr);
    ASSERT_EQ(started, B_OK);
    ASSERT_EQ(waited, B_OK);
    EXPECT_FALSE(ending.exited) << "the child ignored SIGTERM, or held it back";
    EXPECT_EQ(ending.status, SIGTERM);
}

} // namespace
