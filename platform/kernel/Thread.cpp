// SPDX-License-Identifier: MIT
#include "kernel/OS.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>

namespace {

// Builds suspended threads with integer identifiers on top of std::thread. A new thread starts at
// once but blocks in run until resume_thread or wait_for_thread sets its resumed flag. The table's
// lock guards the flag and the identifiers, and the record is shared between table, thread and
// waiter, so it outlives its table entry.
struct ThreadRecord {
    bool resumed = false;
    std::condition_variable resumedChanged;
    std::thread thread;
    status_t exitValue = B_OK;
};

struct ThreadTable {
    std::mutex lock;
    std::map<thread_id, std::shared_ptr<ThreadRecord>> threads;
    thread_id nextId = 1;
};

// Never destroyed: a thread nobody waited for still holds a joinable
// std::thread at exit, and destroying that would end the process.
ThreadTable& table()
{
    static ThreadTable* threads = new ThreadTable;
    return *threads;
}

thread_local thread_id currentThread = 0;

void run(std::shared_ptr<ThreadRecord> record, thread_id id, thread_func func, void* data)
{
    currentThread = id;
    {
        std::unique_lock lock(table().lock);
        record->resumedChanged.wait(lock, [&] { return record->resumed; });
    }
    // Written before the thread ends; the waiter reads it after joining.
    record->exitValue = func(data);
}

// The caller must hold the table's lock.
std::shared_ptr<ThreadRecord> find_record(thread_id thread)
{
    auto found = table().threads.find(thread);
    return found == table().threads.end() ? nullptr : found->second;
}

} // namespace

thread_id spawn_thread(thread_func func, const char* name, int32, void* data)
{
    auto record = std::make_shared<ThreadRecord>();
    // Held until the record is in the table: the new thread needs this lock before it can go on to
    // `func`.
    std::lock_guard lock(table().lock);
    const thread_id id = table().nextId++;
    record->thread = std::thread(run, record, id, func, data);
    // Linux keeps 15 bytes of a thread's name; a longer one is refused.
    pthread_setname_np(record->thread.native_handle(), std::string(name == nullptr ? "" : name).substr(0, 15).c_str());
    table().threads.emplace(id, record);
    return id;
}

status_t resume_thread(thread_id thread)
{
    std::lock_guard lock(table().lock);
    auto record = find_record(thread);
    if (record == nullptr)
        return B_BAD_THREAD_ID;
    record->resumed = true;
    record->resumedChanged.notify_all();
    return B_OK;
}

status_t wait_for_thread(thread_id thread, status_t* exitValue)
{
    std::shared_ptr<ThreadRecord> record;
    {
        std::lock_guard lock(table().lock);
        record = find_record(thread);
        if (record == nullptr)
            return B_BAD_THREAD_ID;
        // Erased before the join, so a second waiter gets B_BAD_THREAD_ID instead of joining
        // twice.
        table().threads.erase(thread);
        record->resumed = true;
        record->resumedChanged.notify_all();
    }
    // Joined without the lock, which the thread itself needs to get past its wait in run.
    record->thread.join();
    if (exitValue != nullptr)
        *exitValue = record->exitValue;
    return B_OK;
}

thread_id find_thread(const char* name)
{
    if (name != nullptr)
        return B_NAME_NOT_FOUND;
    std::lock_guard lock(table().lock);
    // A thread not made by spawn_thread takes its number from the same counter on first asking: if
    // main asks first it gets 1, and the next spawned thread 2. It gets no table entry, so it
    // cannot be waited for here.
    if (currentThread == 0)
        currentThread = table().nextId++;
    return currentThread;
}
