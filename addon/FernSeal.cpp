// SPDX-License-Identifier: MIT
#include "FernSeal.h"

#include "PAppWindow.h"
#include "kernel/OS.h"

void process_refs(entry_ref directory, BMessage* message, void*)
{
    // The window deletes itself when it quits, and its thread ends with it.
    auto* window = new PAppWindow(directory, message);
    const thread_id thread = window->Thread();
    status_t exitValue = B_OK;
    wait_for_thread(thread, &exitValue);
}
