// SPDX-License-Identifier: MIT
#include "kernel/ChildProcess.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

status_t ChildProcess::Start(const char* const argv[])
{
    int pipeEnds[2];
    // Close-on-exec, so that no other child inherits them; the dup2 below
    // gives this child its own standard output without the flag.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0)
        return -errno;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    pid_t child;
    // posix_spawnp takes char* const[] for historical reasons; it does not
    // change the strings.
    const int error = posix_spawnp(&child, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    if (error != 0) {
        close(pipeEnds[0]);
        return -error;
    }
    fChild = child;
    fOutput = pipeEnds[0];
    return B_OK;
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

bool ChildProcess::AwaitOutput(int milliseconds)
{
    if (fOutput < 0)
        return true;
    pollfd output{fOutput, POLLIN, 0};
    return poll(&output, 1, milliseconds) > 0;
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
    if (fOutput >= 0)
        close(fOutput);
    fOutput = -1;
}
