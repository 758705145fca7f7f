// SPDX-License-Identifier: MIT
#include "app/Looper.h"

#include "app/AppDefs.h"

#include <map>

namespace {

// Asks the loop to quit from another thread.
constexpr uint32 kQuitNow = four_char_code("_QIT");

struct RunningLoopers {
    std::mutex lock;
    std::map<thread_id, BLooper*> loopers;
};

// Never destroyed, as loopers may still run while the process exits.
RunningLoopers& running()
{
    static RunningLoopers* loopers = new RunningLoopers;
    return *loopers;
}

} // namespace

BLooper::BLooper(const char* name) : BHandler(name) { AddHandler(this); }

BLooper::~BLooper() = default;

status_t BLooper::PostMessage(const BMessage* message, BHandler* handler)
{
    std::lock_guard lock(fQueueLock);
    if (fQuitting)
        return B_ERROR;
    fQueue.push_back(Envelope{*message, handler == nullptr ? this : handler});
    fQueueChanged.notify_one();
    return B_OK;
}

status_t BLooper::PostMessage(uint32 command, BHandler* handler)
{
    const BMessage message(command);
    return PostMessage(&message, handler);
}

thread_id BLooper::Run()
{
    fThread = spawn_thread(Loop, Name(), B_NORMAL_PRIORITY, this);
    {
        std::lock_guard lock(running().lock);
        running().loopers[fThread] = this;
    }
    resume_thread(fThread);
    return fThread;
}

void BLooper::Quit()
{
    if (fThread == B_ERROR) {
        delete this;
        return;
    }
    if (find_thread(nullptr) != fThread) {
        PostMessage(kQuitNow);
        return;
    }
    std::lock_guard lock(fQueueLock);
    fQuitting = true;
    fQueue.clear();
}

bool BLooper::QuitRequested() { return true; }

void BLooper::DispatchMessage(BMessage* message, BHandler* handler)
{
    if (handler == this && message->what == B_QUIT_REQUESTED) {
        if (QuitRequested())
            Quit();
        return;
    }
    if (handler == this && message->what == kQuitNow) {
        Quit();
        return;
    }
    handler->MessageReceived(message);
}

bool BLooper::Lock()
{
    fLock.lock();
    return true;
}

void BLooper::Unlock() { fLock.unlock(); }

void BLooper::AddHandler(BHandler* handler) { handler->fLooper = this; }

BLooper* BLooper::LooperForThread(thread_id thread)
{
    std::lock_guard lock(running().lock);
    auto found = running().loopers.find(thread);
    return found == running().loopers.end() ? nullptr : found->second;
}

// Takes the next message under the looper's lock, so that a thread holding
// the lock sees either a message still queued or none being handled.
bool BLooper::NextMessage(Envelope* next)
{
    for (;;) {
        {
            std::unique_lock queue(fQueueLock);
            fQueueChanged.wait(queue, [this] { return fQuitting || !fQueue.empty(); });
            if (fQuitting)
                return false;
        }
        Lock();
        {
            std::lock_guard queue(fQueueLock);
            if (!fQuitting && !fQueue.empty()) {
                *next = std::move(fQueue.front());
                fQueue.pop_front();
                return true;
            }
        }
        Unlock();
    }
}

int32 BLooper::Loop(void* data)
{
    auto* looper = static_cast<BLooper*>(data);
    Envelope next{BMessage(), nullptr};
    while (looper->NextMessage(&next)) {
        looper->DispatchMessage(&next.message, next.handler);
        looper->Unlock();
    }
    {
        std::lock_guard lock(running().lock);
        running().loopers.erase(looper->fThread);
    }
    delete looper;
    return B_OK;
}
