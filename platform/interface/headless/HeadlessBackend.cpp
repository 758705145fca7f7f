// SPDX-License-Identifier: MIT
#include "interface/Alert.h"
#include "interface/Backend.h"
#include "interface/Control.h"
#include "interface/Display.h"
#include "interface/Window.h"
#include "interface/headless/HeadlessDisplay.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace {

// Stands in for a real display by keeping a record instead of drawing. The backend functions write
// to one shared Screen under its lock, and the functions in namespace headless read from it or set
// the answer for alerts. A shown window is queued until wait_for_window hands it out, while a
// separate count follows it until it closes.
struct Screen {
    std::mutex lock;
    std::condition_variable windowShown;
    std::deque<BWindow*> unclaimed;
    int onScreen = 0;
    std::vector<headless::AlertRecord> alerts;
    int32 alertAnswer = 0;
};

Screen& screen()
{
    // Never deleted, so a thread still running at exit finds the lock intact.
    static Screen* display = new Screen;
    return *display;
}

} // namespace

status_t open_display() { return B_OK; }

namespace backend {

rgb_color system_color(color_which) { return rgb_color{216, 216, 216, 255}; }
// Nothing is drawn, so text takes no room.
float string_width(const char*) { return 0; }

void show_window(BWindow* window)
{
    std::lock_guard lock(screen().lock);
    screen().unclaimed.push_back(window);
    screen().onScreen++;
    screen().windowShown.notify_all();
}

void close_window(BWindow* window)
{
    std::lock_guard lock(screen().lock);
    // A window closed before anyone claimed it leaves the queue, so wait_for_window cannot return
    // it later.
    std::erase(screen().unclaimed, window);
    screen().onScreen--;
}

void handling_started(BWindow*) {}
void handling_ended(BWindow*) {}
void value_changed(BControl*, int32) {}
void enabled_changed(BControl*, bool) {}
void text_changed(BTextView*, const char*) {}
void typing_hidden_changed(BTextView*, bool) {}
void status_text_changed(BStatusBar*, const char*) {}
void status_pulsed(BStatusBar*) {}
void status_value_changed(BStatusBar*, float) {}
void view_added(BView*) {}
void view_hidden_changed(BView*, bool) {}
void read_text(const BTextView*, SecretString*) {}

int32 run_alert(const BAlert* alert, BWindow* window)
{
    headless::AlertRecord record{alert->Title(), alert->Text(), {}, alert->Width(), alert->Type(), window != nullptr};
    for (int32 i = 0; i < alert->CountButtons(); i++)
        record.buttons.emplace_back(alert->ButtonLabel(i));
    std::lock_guard lock(screen().lock);
    screen().alerts.push_back(record);
    // The answer is a button's index, not checked against this alert's buttons.
    return screen().alertAnswer;
}

} // namespace backend

namespace headless {

BWindow* wait_for_window()
{
    std::unique_lock lock(screen().lock);
    // The condition is tested under the lock, so a window shown before this call is returned
    // without waiting.
    screen().windowShown.wait(lock, [] { return !screen().unclaimed.empty(); });
    BWindow* window = screen().unclaimed.front();
    screen().unclaimed.pop_front();
    return window;
}

int windows_on_screen()
{
    std::lock_guard lock(screen().lock);
    return screen().onScreen;
}

std::vector<AlertRecord> take_alerts()
{
    std::lock_guard lock(screen().lock);
    return std::exchange(screen().alerts, {});
}

PressInAlerts::PressInAlerts(int32 index)
{
    std::lock_guard lock(screen().lock);
    // Each object keeps the answer it replaced, so they nest: from 0, an outer 2 and an inner 1 go
    // back to 2, then 0. They must end in reverse order of their making.
    fPrevious = std::exchange(screen().alertAnswer, index);
}

PressInAlerts::~PressInAlerts()
{
    std::lock_guard lock(screen().lock);
    screen().alertAnswer = fPrevious;
}

void use(BControl* control) { control->Window()->PostMessage(backend::kControlUsed, control); }

} // namespace headless
