// SPDX-License-Identifier: MIT
#pragma once

#include "support/SupportDefs.h"

#include <cstddef>
#include <sys/types.h>

// A program started by name from the program search path, or by its path,
// with its argument vector passed on unchanged and no command interpreter.
// Its standard output comes back through a pipe; its standard error is ours.
// It may get a private channel as well: a descriptor of its own, one end of a
// local socket pair, for what must not show in its arguments or environment.
// It inherits no other descriptor of ours but its standard input and error,
// and none of our blocked signals; SIGTERM starts at its default, other
// signals we ignore stay ignored (nohup).
class ChildProcess {
public:
    // How a child ended: with an exit status, or stopped by a signal.
    struct Ending {
        bool exited = false;
        int status = 0; // the exit status when `exited`, otherwise the signal
    };

    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess(); // a child still running is waited for, so none is left behind

    // argv[0] is the program's name, or its path when it holds a slash;
    // argv ends with NULL. B_OK once it runs, otherwise the negated errno of
    // the failure (-ENOENT: not on the path, or no such file).
    status_t Start(const char* const argv[]);
    // The same, with the private channel as the child's descriptor
    // `channelNumber` (3 or more), and with `setting` ("NAME=VALUE", or
    // nullptr) in its environment in place of what that holds under NAME.
    status_t Start(const char* const argv[], int channelNumber, const char* setting = nullptr);

    // Sends all `size` bytes over the channel, then ends the child's input
    // from it: the child reads the bytes and then the end. B_OK, or the
    // negated errno (-EPIPE when the child has closed its end).
    status_t SendAndEnd(const void* bytes, std::size_t size);
    // Up to `size` bytes that the child wrote to the channel; 0 once it has
    // closed it, or a negated errno.
    ssize_t ReadChannel(char* buffer, std::size_t size);

    // The descriptors to poll for the child's output and its channel; -1
    // when there is none (any more).
    int OutputDescriptor() const { return fOutput; }
    int ChannelDescriptor() const { return fChannel; }

    // Sends `signal` to the child while it has not been waited for.
    status_t Signal(int signal);

    // Up to `size` bytes of the child's standard output; 0 once the child has
    // closed it, or a negated errno.
    ssize_t ReadOutput(char* buffer, std::size_t size);

    // Waits until the child has ended. A signal that interrupts the wait does
    // not end it.
    status_t Wait(Ending* ending);

private:
    void CloseOutput();

    pid_t fChild = -1;
    int fOutput = -1;
    int fChannel = -1;
};
