// SPDX-License-Identifier: MIT
// The one place where ferncrypt deals with signals. The ending signals are
// held back (blocked) from before the first file is opened to the end of the
// process, and the run takes them at points of its choosing, between chunks:
// it can then put back what it changed in ordinary code, and nothing can
// interrupt that, a second signal included.
#pragma once

namespace cli {

// Holds back every ending signal that was not ignored at the start (under
// nohup, say, they stay ignored), ignores SIGPIPE (a reader of the texts that
// went away must not end the run) and SIGXFSZ (a file size limit makes the
// write fail instead). Calling it again changes nothing.
void hold_ending_signals();

// The ending signal that came since the last call, taken; 0 when none did.
int take_ending_signal();

// Ends the process by `sig`, as that signal does without a handler.
[[noreturn]] void end_by_signal(int sig);

} // namespace cli
