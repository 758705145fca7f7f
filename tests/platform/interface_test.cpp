// SPDX-License-Identifier: MIT
// The interface kit's own behaviour, on the headless display.

#include "interface/Alert.h"
#include "interface/Button.h"
#include "interface/RadioButton.h"
#include "interface/TextControl.h"
#include "interface/TextView.h"
#include "interface/View.h"
#include "interface/Window.h"
#include "interface/headless/HeadlessDisplay.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Drives windows, controls and alerts through the headless display, where posted messages and
// simulated presses stand in for a person. A shown TestWindow handles its messages in a thread of
// its own and writes what it sees to a Notes that the test owns. A test queues its steps, posts
// kDone last and waits for the window's thread before it reads the notes. Alerts are answered by
// PressInAlerts objects, and take_alerts hands over the record of those shown.
constexpr uint32 kNoteValues = four_char_code("vals");
constexpr uint32 kDone = four_char_code("done");
constexpr uint32 kFinish = four_char_code("fini");

// Kept outside the window because the results are read after the window is gone. The window's
// thread fills it, so a test with a shown window reads it only once that thread has ended.
struct Notes {
    std::vector<uint32> received;
    std::vector<std::vector<int32>> values;
    bool destroyed = false;
};

// Two groups of radio buttons under two parents, a button and a text field.
class TestWindow : public BWindow {
public:
    explicit TestWindow(Notes* notes) : BWindow(BRect(10, 10, 209, 109), "test", B_TITLED_WINDOW, 0), fNotes(notes)
    {
        for (BView* parent : {new BView(BRect(0, 0, 99, 99), "a", B_FOLLOW_ALL, 0),
                              new BView(BRect(100, 0, 199, 99), "b", B_FOLLOW_ALL, 0)}) {
            AddChild(parent);
            for (uint32 i = 0; i < 3; i++) {
                // Codes run on across both parents: 100 to 102 under "a", 103 to 105 under "b". A
                // received code less 100 is therefore the button's index in fRadios.
                auto* radio = new BRadioButton(BRect(0, 0, 10, 10), nullptr, "r",
                                               new BMessage(100 + uint32(fRadios.size())), 0, 0);
                parent->AddChild(radio);
                fRadios.push_back(radio);
            }
        }
        // One button on in each group, so the first values noted are 1 0 0 1 0 0.
        fRadios[0]->SetValue(B_CONTROL_ON);
        fRadios[3]->SetValue(B_CONTROL_ON);
        fButton = new BButton(BRect(0, 0, 10, 10), "button", "Press", new BMessage(200), 0, 0);
        ChildAt(0)->AddChild(fButton);
        fField = new BTextControl(BRect(0, 50, 99, 70), nullptr, "Field:", "start", new BMessage(300), 0, 0);
        ChildAt(0)->AddChild(fField);
    }
    ~TestWindow() override { fNotes->destroyed = true; }

    void MessageReceived(BMessage* message) override
    {
        if (message->what == kNoteValues) {
            // Values are read in the window's own thread, in turn with the other messages, so each
            // row shows the state between two steps of the test.
            std::vector<int32> values;
            for (BRadioButton* radio : fRadios)
                values.push_back(radio->Value());
            fNotes->values.push_back(values);
        } else if (message->what == kDone) {
            // Behind whatever the messages before it made the controls post.
            PostMessage(kFinish);
        } else if (message->what == kFinish) {
            // Ends the thread that the tests wait for and destroys the window, so no member may be
            // used after this call.
            Quit();
        } else {
            // The three codes that steer the test are handled above and never recorded, which
            // leaves the controls' messages for the tests to compare.
            fNotes->received.push_back(message->what);
            BWindow::MessageReceived(message);
        }
    }

    std::vector<BRadioButton*> fRadios;
    BButton* fButton;
    BTextControl* fField;

private:
    // Not owned. It must outlive the window, whose destructor still writes to it.
    Notes* fNotes;
};

// What a display posts when a person uses a control.
using headless::use;

TEST(Interface, RadioButtonsOfOneParentFormOneGroup)
{
    Notes notes;
    auto* window = new TestWindow(&notes);
    window->Show();
    EXPECT_EQ(headless::wait_for_window(), window);
    window->PostMessage(kNoteValues);
    use(window->fRadios[2]); // turns 2 on, and 0 off; the other parent's are untouched
    window->PostMessage(kNoteValues);
    use(window->fRadios[2]); // already on: turned on again, message sent again
    use(window->fRadios[4]);
    window->PostMessage(kNoteValues);
    window->PostMessage(kDone);
    wait_for_thread(window->Thread(), nullptr);

    // One row for each kNoteValues: at the start, after button 2, and after buttons 2 and 4.
    // Turning on 4 clears 3 in its own group and leaves 2 alone.
    EXPECT_EQ(notes.values,
              (std::vector<std::vector<int32>>{{1, 0, 0, 1, 0, 0}, {0, 0, 1, 1, 0, 0}, {0, 0, 1, 0, 1, 0}}));
    // Button 2 was used twice and posted 102 both times, although the second use changed no value;
    // button 4 posted 104.
    EXPECT_EQ(notes.received, (std::vector<uint32>{102, 102, 104}));
    EXPECT_TRUE(notes.destroyed);
    EXPECT_EQ(headless::windows_on_screen(), 0);
}

TEST(Interface, ControlsPostCopiesOfTheirMessage)
{
    Notes notes;
    auto* window = new TestWindow(&notes);
    // The window is not shown yet, so this message and the next wait in its queue and arrive ahead
    // of those from the uses below.
    window->fButton->Invoke();
    BMessage other(400);
    // A message passed in goes out in place of the control's own, for this call only. It lives on
    // the test's stack, so the test keeps ownership.
    window->fButton->Invoke(&other);
    // The control keeps its own message.
    EXPECT_EQ(window->fButton->Message()->what, 200u);
    window->Show();
    use(window->fButton);
    use(window->fField);
    window->PostMessage(kDone);
    wait_for_thread(window->Thread(), nullptr);
    EXPECT_EQ(notes.received, (std::vector<uint32>{200, 400, 200, 300}));
}

TEST(Interface, TextControl)
{
    BTextControl field(BRect(20, 50, 225, 80), nullptr, "Key:", nullptr, nullptr, 0, 0);
    EXPECT_STREQ(field.Text(), "");
    // The divider is where the label's part ends and the text view begins, measured from the
    // field's left edge.
    field.SetDivider(40);
    EXPECT_EQ(field.Divider(), 40);
    EXPECT_EQ(field.TextView()->Frame().left, 40);
    // The text view's frame is in the field's coordinates: the field runs from 20 to 225, so its
    // right edge is 225 - 20 = 205.
    EXPECT_EQ(field.TextView()->Frame().right, 205);
    EXPECT_EQ(field.TextView()->Parent(), &field);
    EXPECT_FALSE(field.TextView()->IsTypingHidden());
    field.TextView()->HideTyping(true);
    // Hiding affects what is displayed: new text leaves it switched on, and Text() still returns
    // the real characters.
    field.SetText("typed text");
    EXPECT_TRUE(field.TextView()->IsTypingHidden());
    EXPECT_STREQ(field.Text(), "typed text");
    EXPECT_EQ(field.Invoke(), B_BAD_VALUE) << "no message and no window";
}

TEST(Interface, AlertGoReturnsThePressedButton)
{
    // Empties the record first, so that the count below covers this test's alert alone.
    headless::take_alerts();
    {
        // Buttons count from 0, so 1 presses "Two". The answer holds until this object's scope
        // ends.
        const headless::PressInAlerts second(1);
        EXPECT_EQ((new BAlert("title", "text", "One", "Two"))->Go(), 1);
    }
    const auto alerts = headless::take_alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_STREQ(alerts[0].title.String(), "title");
    EXPECT_STREQ(alerts[0].text.String(), "text");
    ASSERT_EQ(alerts[0].buttons.size(), 2u);
    EXPECT_STREQ(alerts[0].buttons[1].String(), "Two");
    EXPECT_FALSE(alerts[0].overWindow) << "shown from a thread that is no window's";

    EXPECT_EQ((new BAlert("after", "text", "One", "Two"))->Go(), 0) << "the answer outlived its scope";
    headless::take_alerts();
}

TEST(Interface, AlertAnswersNest)
{
    // The inner answer takes precedence while it lives; when it ends, this one must be in force
    // again, not the default of 0.
    const headless::PressInAlerts third(2);
    {
        const headless::PressInAlerts second(1);
        EXPECT_EQ((new BAlert("inner", "text", "One", "Two", "Three"))->Go(), 1);
    }
    EXPECT_EQ((new BAlert("outer", "text", "One", "Two", "Three"))->Go(), 2);
    EXPECT_EQ(headless::take_alerts().size(), 2u);
}

// Notes when it is deleted.
class NotedView : public BView {
public:
    // The flag belongs to the caller and must outlive the view, since the destructor sets it.
    explicit NotedView(bool* deleted) : BView(BRect(0, 0, 10, 10), "noted", 0, 0), fDeleted(deleted) {}
    ~NotedView() override { *fDeleted = true; }

private:
    bool* fDeleted;
};

TEST(Interface, WindowGeometry)
{
    Notes notes;
    auto* window = new TestWindow(&notes);
    // Bounds start at 0 whatever the position on screen: a frame from 10 to 209 gives a right edge
    // of 199.
    EXPECT_EQ(window->Bounds().right, 199);
    EXPECT_EQ(window->Bounds().bottom, 99);
    EXPECT_EQ(window->ChildAt(1)->Bounds().right, 99);
    EXPECT_EQ(window->ChildAt(0)->Window(), window);
    EXPECT_EQ(window->fField->TextView()->Window(), window);
    // The window has two children, at 0 and 1; an index past either end gives null.
    EXPECT_EQ(window->ChildAt(2), nullptr);
    EXPECT_EQ(window->ChildAt(-1), nullptr);
    EXPECT_EQ(window->ChildAt(0)->Parent(), nullptr) << "a view added to the window has no parent view";
    EXPECT_EQ(window->fButton->Parent(), window->ChildAt(0));
    EXPECT_TRUE(window->IsHidden());

    // Views added to the window, and views added to those, go with it.
    bool topDeleted = false, nestedDeleted = false;
    auto* top = new NotedView(&topDeleted);
    window->AddChild(top);
    EXPECT_EQ(window->ChildAt(2), top);
    EXPECT_EQ(top->Window(), window);
    window->ChildAt(0)->AddChild(new NotedView(&nestedDeleted));
    // No thread has to be waited for here: the window and its whole tree of views are gone when
    // Quit returns, so the flags can be read at once.
    window->Quit(); // never shown
    EXPECT_TRUE(notes.destroyed);
    EXPECT_TRUE(topDeleted);
    EXPECT_TRUE(nestedDeleted);
}

} // namespace
