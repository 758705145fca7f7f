// SPDX-License-Identifier: MIT
#pragma once

// A person at the headless display: a handler added to the window that takes
// its steps one message at a time, through the window's own queue. Clicks and
// Enter go the way a display reports them, as a use of the control that the
// control itself turns into its message. Each step posts the next behind
// whatever it caused, so every step sees the effects of the steps before it.

#include "app/AppDefs.h"
#include "app/Message.h"
#include "interface/TextControl.h"
#include "interface/Window.h"
#include "interface/headless/HeadlessDisplay.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

enum class Act {
    Type,       // sets a text field's text
    Click,      // presses a button, or turns a radio button on
    Enter,      // commits a text field's text
    CloseBox,   // asks the window to quit, as its close box does
    ReadFields, // notes the texts of the Key and Retype fields
    AwaitFile,  // waits until the file named by `text` exists
    MakeFile,   // makes the empty file named by `text`
    Post,       // posts `code` to the window, as a control of its own would
    ReadSize,   // notes the label of the key size chosen
    ReadAlerts, // notes the texts of the alerts shown so far
};

struct Step {
    Act act{};
    const char* control = nullptr; // the control's label
    const char* text = nullptr;
    uint32 code = 0;
};

class Person : public BHandler {
public:
    explicit Person(std::vector<Step> steps) : fSteps(std::move(steps)) {}

    // Adds the person to the window and starts the steps.
    void Use(BWindow* window)
    {
        window->Lock();
        window->AddHandler(this);
        window->Unlock();
        window->PostMessage(kNextStep, this);
    }

    void MessageReceived(BMessage* message) override
    {
        if (message->what == kAfterUse) {
            // The control has posted its message by now: the next step goes
            // behind it.
            Looper()->PostMessage(kNextStep, this);
            return;
        }
        if (message->what != kNextStep)
            return BHandler::MessageReceived(message);
        if (fTaken == fSteps.size()) {
            // A run the last step started ends the window by itself; one
            // that is still open long after: note it and close it.
            if (Clock::now() - fLastStep < kRunTime) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                Looper()->PostMessage(kNextStep, this);
                return;
            }
            fOutlivedSteps = true;
            Looper()->PostMessage(B_QUIT_REQUESTED);
            return;
        }
        fLastStep = Clock::now();
        const Step& step = fSteps[fTaken++];
        Take(step);
        // A used control posts its message only when it handles the use.
        const bool used = step.act == Act::Click || step.act == Act::Enter;
        Looper()->PostMessage(used ? kAfterUse : kNextStep, this);
    }

    // After the window has ended: whether it was still open after the last
    // step, and what ReadFields, ReadSize and ReadAlerts found.
    bool OutlivedSteps() const { return fOutlivedSteps; }
    const std::vector<std::pair<std::string, std::string>>& FieldTexts() const { return fFieldTexts; }
    const std::vector<std::string>& SizesChosen() const { return fSizesChosen; }
    const std::vector<std::string>& AlertsSeen() const { return fAlertsSeen; }

    static BControl* Find(BView* view, const char* label)
    {
        if (auto* control = dynamic_cast<BControl*>(view);
            control != nullptr && std::strcmp(control->Label(), label) == 0)
            return control;
        for (int32 i = 0; i < view->CountChildren(); i++)
            if (BControl* found = Find(view->ChildAt(i), label))
                return found;
        return nullptr;
    }

private:
    using Clock = std::chrono::steady_clock;
    // Longer than any run the tests start takes.
    static constexpr std::chrono::seconds kRunTime{20};
    static constexpr uint32 kNextStep = four_char_code("step");
    static constexpr uint32 kAfterUse = four_char_code("used");

    BControl* Control(const char* label)
    {
        auto* window = static_cast<BWindow*>(Looper());
        for (int32 i = 0; i < window->CountChildren(); i++)
            if (BControl* found = Find(window->ChildAt(i), label))
                return found;
        return nullptr;
    }

    BTextControl* Field(const char* label) { return dynamic_cast<BTextControl*>(Control(label)); }

    void Take(const Step& step)
    {
        switch (step.act) {
        case Act::Type:
            Field(step.control)->SetText(step.text);
            break;
        case Act::Click:
        case Act::Enter:
            headless::use(Control(step.control));
            break;
        case Act::CloseBox:
            Looper()->PostMessage(B_QUIT_REQUESTED);
            break;
        case Act::ReadFields:
            fFieldTexts.emplace_back(Field("Key:")->Text(), Field("Retype:")->Text());
            break;
        case Act::AwaitFile:
            for (int tries = 0; tries < 20000 && access(step.text, F_OK) != 0; tries++)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            break;
        case Act::MakeFile:
            std::ofstream{step.text};
            break;
        case Act::Post:
            Looper()->PostMessage(step.code);
            break;
        case Act::ReadSize:
            for (const char* size : {"128Bit", "192Bit", "256Bit"})
                if (Control(size)->Value() == B_CONTROL_ON)
                    fSizesChosen.emplace_back(size);
            break;
        case Act::ReadAlerts:
            for (const headless::AlertRecord& alert : headless::take_alerts())
                fAlertsSeen.emplace_back(alert.text.String());
            break;
        }
    }

    std::vector<Step> fSteps;
    std::size_t fTaken = 0;
    Clock::time_point fLastStep = Clock::now();
    bool fOutlivedSteps = false;
    std::vector<std::pair<std::string, std::string>> fFieldTexts;
    std::vector<std::string> fSizesChosen;
    std::vector<std::string> fAlertsSeen;
};
