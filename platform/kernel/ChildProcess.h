// SPDX-License-Identifier: MIT
#pragma once

#include "support/SupportDefs.h"

#include <cstddef>
#include <sys/types.h>

// A program started by name from the program search path, or by its path,
// with its argument vector passed on unchanged and no command interpreter.
// Its standard output comes back through a pipe; its standard error is ours.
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

    // Up to `size` bytes of the child's standard output; 0 once the child has
    // closed it, or a negated errno.
    ssize_t ReadOutput(char* buffer, std::size_t size);
    // Waits at most `milliseconds` for the child's standard output to have
    // something for ReadOutput, its end included. True once it has; false
    // when the time ran out or a signal came.
    bool AwaitOutput(int milliseconds);

    // Waits until the child has ended. A signal that interrupts the wait does
    // not end it.
    status_t Wait(Ending* ending);

private:
    void CloseOutput();

    pid_t fChild = -1;
    int fOutput = -1;
};
