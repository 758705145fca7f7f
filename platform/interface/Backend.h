// SPDX-License-Identifier: MIT
#pragma once

// The one seam between the interface kit and a toolkit: the GTK backend and
// the headless backend each define these, and a program links one of them.
// Nothing outside the kit includes this header.

#include "interface/InterfaceDefs.h"
#include "support/SecretString.h"
#include "support/String.h"

class BAlert;
class BView;
class BControl;
class BStatusBar;
class BTextView;
class BWindow;

namespace backend {

// What a backend posts to a control when a person has used it: a click on a
// button, a radio button turned on, Enter in a text field.
inline constexpr uint32 kControlUsed = four_char_code("_USE");

rgb_color system_color(color_which which);

// The width of `text` in the font that controls show their labels in, in
// the window's coordinate units.
float string_width(const char* text);

// Puts the window and its view tree on screen, laid out at their frames. The
// window must not be changed on the display until this returns.
void show_window(BWindow* window);
// On the window's thread, as it quits: takes it off screen for good. Nothing
// is posted to the window after this returns.
void close_window(BWindow* window);

// Around each message the window's thread handles: a window whose thread is
// busy takes no input.
void handling_started(BWindow* window);
void handling_ended(BWindow* window);

// A control of a window on screen changed; these bring the display in line.
void value_changed(BControl* control, int32 value);
void enabled_changed(BControl* control, bool enabled);
void text_changed(BTextView* view, const char* text);
void typing_hidden_changed(BTextView* view, bool hidden);
void status_text_changed(BStatusBar* bar, const char* text);
void status_pulsed(BStatusBar* bar);
// `fraction` of the task is done, from 0 to 1.
void status_value_changed(BStatusBar* bar, float fraction);
// A view added to a window on screen, with its children; a view hidden or
// shown there.
void view_added(BView* view);
void view_hidden_changed(BView* view, bool hidden);
// Fills *text with what a person has typed into `view`.
void read_text(const BTextView* view, SecretString* text);

// Shows the alert, modal over `window` when there is one, and waits until a
// button is pressed; returns its index.
int32 run_alert(const BAlert* alert, BWindow* window);

} // namespace backend
