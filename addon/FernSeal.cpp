// SPDX-License-Identifier: MIT
#include "FernSeal.h"

#include "PAppWindow.h"
#include "kernel/OS.h"

void process_refs(entry_ref directory, BMessage* message, void*)
{
    auto* window = new PAppWindow(directory, message);
    // The window deletes itself when it quits, and its thread ends with it:
    // the thread is asked for while the window is locked, so that it cannot
    // handle a message, and quit, before the answer is had.
    window->Lock();
    window->Show();
    const thread_id thread = window->Thread();
    window->Unlock();
    status_t exitValue = B_OK;
    wait_for_thread(thread, &exitValue);
}
