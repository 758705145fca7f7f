// SPDX-License-Identifier: MIT
#include "interface/Alert.h"

#include "interface/Backend.h"
#include "interface/Window.h"

BAlert::BAlert(const char* title, const char* text, const char* button0, const char* button1, const char* button2,
               button_width width, alert_type type)
    : fTitle(title), fText(text), fWidth(width), fType(type)
{
    // The labels given are the buttons, up to the first one absent.
    for (const char* label : {button0, button1, button2}) {
        if (label == nullptr)
            break;
        fButtons[fButtonCount++] = label;
    }
}

int32 BAlert::Go()
{
    auto* window = dynamic_cast<BWindow*>(BLooper::LooperForThread(find_thread(nullptr)));
    const int32 pressed = backend::run_alert(this, window);
    delete this;
    return pressed;
}

const char* BAlert::ButtonLabel(int32 index) const
{
    return index >= 0 && index < fButtonCount ? fButtons[index].String() : nullptr;
}
