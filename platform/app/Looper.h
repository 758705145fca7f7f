// SPDX-License-Identifier: MIT
#pragma once

#include "app/Handler.h"
#include "app/Message.h"
#include "kernel/OS.h"

#include <condition_variable>
#include <deque>
#include <mutex>

// A message loop on a thread of its own. Messages are handled one at a time,
// in the order they were posted, with the looper locked; another thread that
// holds the lock can be sure no message is being handled meanwhile.
class BLooper : public BHandler {
public:
    explicit BLooper(const char* name = nullptr);
    ~BLooper() override;

    // Queues a copy of `message` for `handler` (the looper itself when NULL),
    // which must belong to this looper. Fails once the looper is quitting.
    status_t PostMessage(const BMessage* message, BHandler* handler = nullptr);
    status_t PostMessage(uint32 command, BHandler* handler = nullptr);

    // Starts the looper's thread and returns its identifier.
    virtual thread_id Run();

    // Ends the loop and deletes the looper. On the looper's own thread the
    // looper is deleted once the message being handled is done with; the
    // messages still queued are dropped. Before Run the looper is deleted at
    // once. From any other thread it quits when the loop gets to it.
    virtual void Quit();

    // Asked on B_QUIT_REQUESTED; the looper quits when it returns true.
    virtual bool QuitRequested();

    // Hands the message to its handler; B_QUIT_REQUESTED for the looper
    // itself goes to QuitRequested instead.
    virtual void DispatchMessage(BMessage* message, BHandler* handler);

    bool Lock();
    void Unlock();

    // The looper's thread, from Run on; B_ERROR before.
    thread_id Thread() const { return fThread; }

    // Lets `handler` receive messages posted through this looper. The
    // looper does not own it.
    void AddHandler(BHandler* handler);

    // The looper whose loop runs on `thread`, or NULL.
    static BLooper* LooperForThread(thread_id thread);

private:
    struct Envelope {
        BMessage message;
        BHandler* handler;
    };

    static int32 Loop(void* looper);
    bool NextMessage(Envelope* next);

    std::recursive_mutex fLock;
    std::mutex fQueueLock;
    std::condition_variable fQueueChanged;
    std::deque<Envelope> fQueue;
    bool fQuitting = false;
    thread_id fThread = B_ERROR;
};
