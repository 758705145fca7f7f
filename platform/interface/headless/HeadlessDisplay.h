// SPDX-License-Identifier: MIT
#pragma once

// What the headless display lets a test see. Linking fernlock::interface_headless
// instead of fernlock::interface puts windows on this display: nothing is
// drawn, controls keep their state in the layer's own objects, and every
// alert is answered at once, as a person pressing its first button would
// (or the button that a living PressInAlerts names).

#include "interface/InterfaceDefs.h"
#include "support/String.h"

#include <vector>

class BControl;
class BWindow;

namespace headless {

struct AlertRecord {
    BString title;
    BString text;
    std::vector<BString> buttons;
    button_width width;
    alert_type type;
    bool overWindow; // shown from a window's thread, modal over that window
};

// Waits until a window is shown that no earlier call returned, and returns it.
// The window is valid until it quits.
BWindow* wait_for_window();

// The number of windows shown and not yet closed.
int windows_on_screen();

// The alerts shown since the last call, oldest first.
std::vector<AlertRecord> take_alerts();

// While it lives, alerts are answered with the button at `index`; when it
// goes, the answer before it is back.
class PressInAlerts {
public:
    explicit PressInAlerts(int32 index);
    ~PressInAlerts();
    PressInAlerts(const PressInAlerts&) = delete;
    PressInAlerts& operator=(const PressInAlerts&) = delete;

private:
    int32 fPrevious;
};

// What a person's click on `control` does: the control's window gets told, on
// its own thread, that the control was used.
void use(BControl* control);

} // namespace headless
