// SPDX-License-Identifier: MIT
#include "app/AppDefs.h"
#include "app/Looper.h"
#include "app/Message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

// The three refs sit at indexes 0 to 2, so 3 and -1 give B_BAD_INDEX, while a name that was never
// added gives B_NAME_NOT_FOUND even at index 0.
TEST(Message, FindRefWhileAnEntryIsAtTheIndex)
{
    BMessage message(B_REFS_RECEIVED);
    for (const char* path : {"/a", "/b", "/c"}) {
        entry_ref ref;
        ref.path = path;
        ASSERT_EQ(message.AddRef("refs", &ref), B_OK);
    }
    // Every lookup of the three refs goes through a const copy, so copying must carry both the
    // refs and `what` over.
    const BMessage copy(message);
    entry_ref found;
    for (int32 i = 0; i < 3; i++) {
        ASSERT_EQ(copy.FindRef("refs", i, &found), B_OK);
        // The expected path is a slash and the letter i places after 'a': i = 2 gives "/c".
        EXPECT_STREQ(found.path.String(), std::string(1, '/').append(1, char('a' + i)).c_str());
    }
    EXPECT_EQ(copy.FindRef("refs", 3, &found), B_BAD_INDEX);
    EXPECT_EQ(copy.FindRef("refs", -1, &found), B_BAD_INDEX);
    EXPECT_EQ(copy.FindRef("other", 0, &found), B_NAME_NOT_FOUND);
    EXPECT_EQ(BMessage(B_REFS_RECEIVED).FindRef("refs", 0, &found), B_NAME_NOT_FOUND);
    EXPECT_EQ(copy.what, B_REFS_RECEIVED);
}

constexpr uint32 kQuitHere = four_char_code("quit");

// Notes what it handles and where; everything it notes is read only after
// its thread has ended.
struct Notes {
    // Grows in step with `threads`: entry i of both belongs to the same message.
    std::vector<uint32> handled;
    std::vector<thread_id> threads;
    bool destroyed = false;
};

// A looper made with new deletes itself when it quits, so no test deletes one. Its Notes must
// outlive it, which is why a test waits for the thread before its local Notes go out of scope.
class NotingLooper : public BLooper {
public:
    NotingLooper(Notes* notes, bool agreeToQuit = true) : BLooper("noting"), fNotes(notes), fAgree(agreeToQuit) {}
    ~NotingLooper() override { fNotes->destroyed = true; }

    void MessageReceived(BMessage* message) override
    {
        fNotes->handled.push_back(message->what);
        fNotes->threads.push_back(find_thread(nullptr));
        // Noted before quitting, so kQuitHere is itself the last entry in `handled`. This calls
        // Quit() directly and does not ask QuitRequested().
        if (message->what == kQuitHere)
            Quit();
    }
    bool QuitRequested() override { return fAgree; }

private:
    Notes* fNotes;
    bool fAgree;
};

TEST(Looper, HandlesCopiesInOrderOnItsOwnThread)
{
    Notes notes;
    auto* looper = new NotingLooper(&notes);
    BMessage message(1);
    // Posted before Run(), so it waits in the queue until the thread starts.
    looper->PostMessage(&message);
    message.what = 2; // the looper has its own copy
    looper->PostMessage(&message);
    const thread_id thread = looper->Run();
    looper->PostMessage(3);
    looper->PostMessage(kQuitHere);
    ASSERT_EQ(wait_for_thread(thread, nullptr), B_OK);
    EXPECT_EQ(notes.handled, (std::vector<uint32>{1, 2, 3, kQuitHere}));
    EXPECT_EQ(notes.threads, std::vector<thread_id>(4, thread));
    EXPECT_TRUE(notes.destroyed);
}

TEST(Looper, QuitDropsWhatIsStillQueued)
{
    Notes notes;
    auto* looper = new NotingLooper(&notes);
    // Both messages are queued before the thread starts, so 5 is certain to be waiting when the
    // quit is handled.
    looper->PostMessage(kQuitHere);
    looper->PostMessage(5);
    const thread_id thread = looper->Run();
    wait_for_thread(thread, nullptr);
    EXPECT_EQ(notes.handled, std::vector<uint32>{kQuitHere});
    EXPECT_TRUE(notes.destroyed);
}

TEST(Looper, QuitRequestAskedFirst)
{
    Notes notes;
    // After the refusal the loop carries on with 6, and kQuitHere then ends it although fAgree is
    // false.
    auto* refusing = new NotingLooper(&notes, false);
    refusing->PostMessage(B_QUIT_REQUESTED);
    refusing->PostMessage(6);
    refusing->PostMessage(kQuitHere);
    wait_for_thread(refusing->Run(), nullptr);
    EXPECT_EQ(notes.handled, (std::vector<uint32>{6, kQuitHere})) << "the request does not reach MessageReceived";

    Notes agreeing;
    auto* looper = new NotingLooper(&agreeing);
    looper->PostMessage(B_QUIT_REQUESTED);
    looper->PostMessage(7);
    wait_for_thread(looper->Run(), nullptr);
    EXPECT_TRUE(agreeing.handled.empty());
    EXPECT_TRUE(agreeing.destroyed);
}

TEST(Looper, QuitFromAnotherThread)
{
    Notes notes;
    auto* looper = new NotingLooper(&notes);
    const thread_id thread = looper->Run();
    looper->PostMessage(8);
    // Called from outside, Quit() still lets the 8 posted before it be handled, unlike a quit from
    // within, which drops what is queued.
    looper->Quit();
    wait_for_thread(thread, nullptr);
    EXPECT_EQ(notes.handled, std::vector<uint32>{8});
    EXPECT_TRUE(notes.destroyed);

    Notes never;
    (new NotingLooper(&never))->Quit(); // never run: deleted at once
    EXPECT_TRUE(never.destroyed);
}

class NotingHandler : public BHandler {
public:
    void MessageReceived(BMessage* message) override { handled.push_back(message->what); }
    std::vector<uint32> handled;
};

TEST(Looper, MessagesReachTheirHandler)
{
    Notes notes;
    NotingHandler handler;
    auto* looper = new NotingLooper(&notes);
    looper->AddHandler(&handler);
    EXPECT_EQ(handler.Looper(), looper);
    // A message posted with a handler goes to that handler alone; 10, posted without one, goes to
    // the looper itself.
    looper->PostMessage(9, &handler);
    looper->PostMessage(10);
    looper->PostMessage(kQuitHere);
    wait_for_thread(looper->Run(), nullptr);
    EXPECT_EQ(handler.handled, std::vector<uint32>{9});
    EXPECT_EQ(notes.handled, (std::vector<uint32>{10, kQuitHere}));
}

TEST(Looper, NothingIsHandledWhileAnotherThreadHoldsTheLock)
{
    Notes notes;
    auto* looper = new NotingLooper(&notes);
    const thread_id thread = looper->Run();
    looper->Lock();
    looper->PostMessage(11);
    // Gives the running thread time to take 11 if the lock did not hold it back.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Sampled before Unlock(), because 11 may be handled at any moment after it.
    const bool handledWhileLocked = !notes.handled.empty();
    looper->PostMessage(kQuitHere);
    looper->Unlock();
    wait_for_thread(thread, nullptr);
    EXPECT_FALSE(handledWhileLocked);
    EXPECT_EQ(notes.handled, (std::vector<uint32>{11, kQuitHere}));
}

TEST(Looper, LooperForThread)
{
    Notes notes;
    auto* looper = new NotingLooper(&notes);
    const thread_id thread = looper->Run();
    EXPECT_EQ(BLooper::LooperForThread(thread), looper);
    // The test's own thread runs no looper.
    EXPECT_EQ(BLooper::LooperForThread(find_thread(nullptr)), nullptr);
    looper->PostMessage(kQuitHere);
    wait_for_thread(thread, nullptr);
    // The looper is deleted by now, so its thread's id must no longer lead to it.
    EXPECT_EQ(BLooper::LooperForThread(thread), nullptr);
}

} // namespace
