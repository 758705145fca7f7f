// SPDX-License-Identifier: MIT
#pragma once

#include "support/SupportDefs.h"

// Threads with small integer identifiers, as the Be kernel gives them. A thread
// is created suspended, so that its creator can record its identifier before
// it runs.
using thread_id = int32;
using thread_func = int32 (*)(void* data);

inline constexpr int32 B_NORMAL_PRIORITY = 10;

// Creates a suspended thread that will run `func(data)`; the priority is
// accepted and not used. Returns its identifier.
thread_id spawn_thread(thread_func func, const char* name, int32 priority, void* data);

// Lets a thread made by spawn_thread run. B_BAD_THREAD_ID if there is no such thread.
status_t resume_thread(thread_id thread);

// Returns once the thread has ended (at once if it already has), with the
// value its function returned in *exitValue. A suspended thread is resumed
// first. Only one caller waits for a thread: afterwards its identifier is
// gone, and waiting again gives B_BAD_THREAD_ID.
status_t wait_for_thread(thread_id thread, status_t* exitValue);

// The identifier of the calling thread when `name` is NULL. The layer looks
// up no thread by name: any name gives B_NAME_NOT_FOUND.
thread_id find_thread(const char* name);
