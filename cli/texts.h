// SPDX-License-Identifier: MIT
// What ferncrypt prints, and the signals that end it, for ferncrypt itself
// and for every program that reads its texts (the window, the tests).
#pragma once

#include <algorithm>
#include <csignal>
#include <iterator>
#include <vector>

namespace cli {

inline constexpr char error_prefix[] = "ERROR: ";
inline constexpr char encrypting_text[] = "Encrypting...";
inline constexpr char decrypting_text[] = "Decrypting...";
inline constexpr char complete_text[] = "Complete!";

inline constexpr char input_open_failure[] = "Cannot Initialize Input File!";
inline constexpr char output_open_failure[] = "Cannot Initialize Output File!";
inline constexpr char read_failure[] = "Cannot Read Input File!";
inline constexpr char write_failure[] = "Cannot Write Output File!";
inline constexpr char busy_failure[] = "Output File Is In Use!";
inline constexpr char input_busy_failure[] = "Input File Is In Use!";
inline constexpr char memory_failure[] = "Not Enough Memory!";
// Followed by which bytes may still be changed.
inline constexpr char restore_failure[] = "Cannot Restore Input File!";

// An in-place run keeps a record of its progress outside the file, so that
// the next run can finish or undo it after an ending it could not see.
// Each of these is followed by a sentence that says what to do.
inline constexpr char record_write_failure[] = "Cannot Write Run Record!";
inline constexpr char interrupted_other_key_failure[] = "File Holds An Interrupted Run Under Another Key!";
inline constexpr char interrupted_input_failure[] = "Input File Holds An Interrupted Run!";
inline constexpr char record_mismatch_failure[] = "File Does Not Match Its Interrupted Run's Record!";
// Printed on a line of their own before the progress text of a run that
// takes up a record.
inline constexpr char finishing_text[] = "Finishing the interrupted run that this file's record describes.";
inline constexpr char undoing_text[] = "Undoing the interrupted run that this file's record describes.";

// Refusals of the command line, before any file is opened.
inline constexpr char key_read_failure[] = "Cannot Read Key!";
inline constexpr char progress_write_failure[] = "Cannot Write Progress!";
inline constexpr char key_fd_argument_count_failure[] = "Must have 3 arguments after --key-fd!";
inline constexpr char argument_count_failure[] = "Must have 4 arguments!";
inline constexpr char direction_failure[] = "Must Specify Direction: --encrypt --decrypt";

// Each ends a run when caught, after the run has put back what it changed:
// every signal whose default ends the process and that can be caught, but
// for SIGPIPE and SIGXFSZ, which ferncrypt ignores (a reader that went away
// must not end the run, and a file size limit must make the write fail), and
// for the faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT): the
// kernel delivers those at once when the process itself raises them, and
// nothing can be put back after a fault. Ctrl-\ asks for a core dump, which
// ferncrypt never writes: it ends the run as Ctrl-C does. SIGXCPU is the soft
// CPU-time limit, the kernel's warning before its SIGKILL at the hard one:
// taken like SIGTERM, it has the file put back while there is time left.
inline constexpr int named_ending_signals[] = {
    SIGINT,    SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGSYS,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// The real-time signals end the process too. The C library keeps the lowest
// few for itself and says at run time where those left to programs begin.
inline bool is_ending_signal(int sig) {
    return std::find(std::begin(named_ending_signals), std::end(named_ending_signals), sig) !=
               std::end(named_ending_signals) ||
           (sig >= SIGRTMIN && sig <= SIGRTMAX);
}

// Every ending signal: the named ones, then SIGRTMIN to SIGRTMAX.
inline std::vector<int> ending_signals() {
    std::vector<int> all(std::begin(named_ending_signals), std::end(named_ending_signals));
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
        all.push_back(sig);
    }
    return all;
}

} // namespace cli
