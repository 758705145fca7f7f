// SPDX-License-Identifier: MIT
#include "signals.h"

#include "texts.h"

#include <csignal>
#include <cstdlib>
#include <ctime>

namespace cli {

namespace {

sigset_t& held_signals() {
    static sigset_t held = [] {
        sigset_t set;
        sigemptyset(&set);
        return set;
    }();
    return held;
}

} // namespace

void hold_ending_signals() {
    sigset_t& held = held_signals();
    // A signal the kernel raises for the process's own doing (SIGSYS from a
    // seccomp filter, say) is forced through whatever the mask: only those
    // sent from outside wait here.
    for (const int sig : ending_signals()) {
        struct sigaction old {};
        // A blocked signal is kept pending even when ignored: an ignored one
        // must stay out of the set, or it would be taken.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
            sigaddset(&held, sig);
        }
    }
    sigprocmask(SIG_BLOCK, &held, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

int take_ending_signal() {
    const timespec now{};
    const int sig = sigtimedwait(&held_signals(), nullptr, &now);
    return sig > 0 ? sig : 0;
}

void end_by_signal(int sig) {
    signal(sig, SIG_DFL);
    raise(sig);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    // Delivered as soon as it is let through.
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
    std::_Exit(1);
}

} // namespace cli
