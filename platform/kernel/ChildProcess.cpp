// SPDX-License-Identifier: MIT
#include "kernel/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

pid_t wait_for_child(pid_t child, int* waitStatus)
{
    pid_t ended;
    do
        ended = waitpid(child, waitStatus, 0);
    while (ended < 0 && errno == EINTR);
    return ended;
}

} // namespace

ChildProcess::~ChildProcess()
{
    CloseOutput();
    if (fChild > 0) {
        int waitStatus;
        wait_for_child(fChild, &waitStatus);
    }
}

status_t ChildProcess::Start(const char* const argv[]) { return Start(argv, -1); }

namespace {

// This process's environment with `setting` in place of its name's entry.
std::vector<const char*> environment_with(const char* setting)
{
    std::vector<const char*> entries;
    const std::string_view name =
        setting == nullptr ? std::string_view() : std::string_view(setting).substr(0, std::strcspn(setting, "=") + 1);
    for (char** entry = environ; *entry != nullptr; entry++)
        if (name.empty() || !std::string_view(*entry).starts_with(name))
            entries.push_back(*entry);
    if (setting != nullptr)
        entries.push_back(setting);
    entries.push_back(nullptr);
    return entries;
}

} // namespace

status_t ChildProcess::Start(const char* const argv[], int channelNumber, const char* setting)
{
    // Made before anything is opened: an allocation that fails leaks nothing.
    const std::vector<const char*> environment = environment_with(setting);
    int pipeEnds[2];
    // Close-on-exec, so that no other child inherits them; the dup2 below
    // gives this child its own standard output without the flag.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0)
        return -errno;
    int channelEnds[2] = {-1, -1};
    if (channelNumber >= 0 && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channelEnds) != 0) {
        const status_t error = -errno;
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        return error;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    if (channelNumber >= 0)
        posix_spawn_file_actions_adddup2(&actions, channelEnds[1], channelNumber);
    // Whatever a library of the host left open without close-on-exec stays
    // with the host: the child gets its standard streams and its channel.
    // Closing a descriptor that is not open is no failure here.
    for (int fd = STDERR_FILENO + 1; fd < channelNumber; fd++)
        posix_spawn_file_actions_addclose(&actions, fd);
    posix_spawn_file_actions_addclosefrom_np(&actions, std::max(STDERR_FILENO, channelNumber) + 1);
    // None of the host's blocked signals, and SIGTERM at its default: under a
    // launcher that ignored SIGTERM, Signal(SIGTERM) would otherwise do
    // nothing. Other ignored signals stay so, as nohup asks of SIGHUP.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t child;
    // posix_spawnp takes char* const[] for historical reasons; it does not
    // change the strings.
    const int error = posix_spawnp(&child, argv[0], &actions, &attributes, const_cast<char* const*>(argv),
                                   const_cast<char* const*>(environment.data()));
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    if (channelEnds[1] >= 0)
        close(channelEnds[1]);
    if (error != 0) {
        close(pipeEnds[0]);
        if (channelEnds[0] >= 0)
            close(channelEnds[0]);
        return -error;
    }
    fChild = child;
    fOutput = pipeEnds[0];
    fChannel = channelEnds[0];
    return B_OK;
}

status_t ChildProcess::SendAndEnd(const void* bytes, std::size_t size)
{
    if (fChannel < 0)
        return B_NO_INIT;
    const auto* next = static_cast<const char*>(bytes);
    while (size > 0) {
        // Without SIGPIPE: a child that has gone is an answer, not an end.
        const ssize_t sent = send(fChannel, next, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0)
            return -errno;
        next += sent;
        size -= std::size_t(sent);
    }
    return shutdown(fChannel, SHUT_WR) == 0 ? B_OK : -errno;
}

ssize_t ChildProcess::ReadChannel(char* buffer, std::size_t size)
{
    if (fChannel < 0)
        return 0;
    ssize_t count;
    do
        count = recv(fChannel, buffer, size, 0);
    while (count < 0 && errno == EINTR);
    return count < 0 ? -errno : count;
}

status_t ChildProcess::Signal(int signal)
{
    if (fChild <= 0)
        return B_NO_INIT;
    return kill(fChild, signal) == 0 ? B_OK : -errno;
}

ssize_t ChildProcess::ReadOutput(char* buffer, std::size_t size)
{
    if (fOutput < 0)
        return 0;
    ssize_t count;
    do
        count = read(fOutput, buffer, size);
    while (count < 0 && errno == EINTR);
    return count < 0 ? -errno : count;
}

status_t ChildProcess::Wait(Ending* ending)
{
    if (fChild <= 0)
        return B_NO_INIT;
    // Closed first, so that a child still writing is not left blocked on a
    // full pipe that nobody reads.
    CloseOutput();
    int waitStatus = 0;
    const pid_t ended = wait_for_child(fChild, &waitStatus);
    fChild = -1;
    if (ended < 0)
        return -errno;
    ending->exited = WIFEXITED(waitStatus);
    ending->status = ending->exited ? WEXITSTATUS(waitStatus) : WTERMSIG(waitStatus);
    return B_OK;
}

void ChildProcess::CloseOutput()
{
    for (int* descriptor : {&fOutput, &fChannel}) {
        if (*descriptor >= 0)
            close(*descriptor);
        *descriptor = -1;
    }
}
