// SPDX-License-Identifier: MIT
#include "PAppWindow.h"

#include "interface/Alert.h"
#include "interface/Button.h"
#include "interface/RadioButton.h"
#include "interface/StatusBar.h"
#include "interface/TextControl.h"
#include "interface/TextView.h"
#include "interface/View.h"
#include "kernel/ChildProcess.h"
#include "storage/Path.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr BRect kFrame(64, 64, 400, 240);
constexpr uint32 kWindowFlags = B_NOT_RESIZABLE | B_NOT_ZOOMABLE | B_NOT_MINIMIZABLE;
constexpr uint32 kControlResizing = B_FOLLOW_LEFT | B_FOLLOW_TOP;
constexpr uint32 kControlFlags = B_WILL_DRAW | B_NAVIGABLE;
constexpr float kDivider = 40;
// Between a key field's label and its entry.
constexpr float kLabelGap = 8;

constexpr const char* kRefusal = "The keys do not match, or the fields are empty.";

// A run shorter than this passes without a change on screen, as the display
// keeps a window that is busy for as long taking input. After it, the bar
// moves on at every interval.
constexpr std::chrono::milliseconds kProgressDelay(200);
constexpr std::chrono::milliseconds kPulseInterval(100);
// Where the buttons are, which cannot be used during a run.
constexpr BRect kProgressFrame(20, 132, 320, 170);

// Where both key fields' entries begin, so that they line up: the design's
// divider, or further right where a label in the display's font needs it.
float key_divider(const BView* view, std::initializer_list<const char*> labels)
{
    float divider = kDivider;
    for (const char* label : labels)
        divider = std::max(divider, view->StringWidth(label) + kLabelGap);
    return divider;
}

BTextControl* make_key_field(BRect frame, const char* label, float divider)
{
    // Enter in a key field starts nothing: only the buttons confirm.
    auto* field =
        new BTextControl(frame, nullptr, label, nullptr, new BMessage(kKeyCommitted), kControlResizing, kControlFlags);
    field->SetDivider(divider);
    field->TextView()->HideTyping(true);
    return field;
}

void show_alert(const char* text)
{
    (new BAlert(nullptr, text, "Ok", nullptr, nullptr, B_WIDTH_AS_USUAL, B_INFO_ALERT))->Go();
}

// Passes ferncrypt's standard output on to ours, and keeps the reason it
// gives when it fails: the text after "ERROR: " on its last such line. Its
// progress text says that it has begun to write.
class OutputRelay {
public:
    void Pass(const char* bytes, std::size_t count)
    {
        std::fwrite(bytes, 1, count, stdout);
        std::fflush(stdout); // its progress text has no line break
        for (std::size_t i = 0; i < count; i++) {
            if (bytes[i] == '\n')
                EndLine();
            else
                fLine += bytes[i];
        }
    }

    const std::string& Reason()
    {
        EndLine();
        return fReason;
    }

    bool Began()
    {
        EndLine();
        return fBegan;
    }

private:
    void EndLine()
    {
        constexpr std::string_view prefix = "ERROR: ";
        if (fLine.starts_with(prefix))
            fReason = fLine.substr(prefix.size());
        if (fLine.starts_with("Encrypting...") || fLine.starts_with("Decrypting..."))
            fBegan = true;
        fLine.clear();
    }

    std::string fLine;
    std::string fReason;
    bool fBegan = false;
};

// Why the file was left as it was, or not quite as it was.
struct Failure {
    std::string reason;         // empty when ferncrypt succeeded
    bool partlyChanged = false; // it failed after it had begun to write
};

// Once a run has gone on long enough to be noticed, shows in place of the
// buttons what the window is doing and that it is still at it. How far it
// has got cannot be known from outside: ferncrypt keeps that to itself.
class Progress {
public:
    Progress(BView* view, std::vector<BView*> buttons, BString text)
        : fView(view), fButtons(std::move(buttons)), fText(std::move(text))
    {
    }

    // Called at least at every pulse interval while the run goes on.
    void Update()
    {
        const auto now = Clock::now();
        if (fBar == nullptr) {
            if (now - fStarted < kProgressDelay)
                return;
            for (BView* button : fButtons)
                button->Hide();
            fBar = new BStatusBar(kProgressFrame, "progress", kControlResizing, B_WILL_DRAW);
            fBar->SetText(fText.String());
            fView->AddChild(fBar);
        } else if (now - fPulsed < kPulseInterval) {
            return;
        }
        fBar->Pulse();
        fPulsed = now;
    }

    // The buttons come back, for what the window says next.
    void End()
    {
        if (fBar == nullptr)
            return;
        fBar->Hide();
        for (BView* button : fButtons)
            button->Show();
    }

private:
    using Clock = std::chrono::steady_clock;

    BView* fView;
    std::vector<BView*> fButtons;
    BString fText;
    BStatusBar* fBar = nullptr; // the view tree owns it
    Clock::time_point fStarted = Clock::now();
    Clock::time_point fPulsed{};
};

// "Encrypting notes.txt…": the direction and the file's name.
BString progress_text(const BString& direction, const BString& path)
{
    const std::string_view whole(path.String());
    BString text(direction == "-e" ? "Encrypting " : "Decrypting ");
    text += std::string(whole.substr(whole.rfind('/') + 1)).c_str();
    text += "\u2026";
    return text;
}

// Runs ferncrypt to its end; returns why it failed, if it did.
Failure run_ferncrypt(const char* const argv[], BString* key, Progress* progress)
{
    ChildProcess ferncrypt;
    const status_t started = ferncrypt.Start(argv);
    // ferncrypt has its copy now; ours goes (a string wipes what it gives up).
    *key = "";
    if (started != B_OK)
        return {std::string("ferncrypt could not be started (") + status_text(started) + ")."};

    OutputRelay relay;
    char buffer[4096];
    for (;;) {
        if (ferncrypt.AwaitOutput(int(kPulseInterval.count()))) {
            const ssize_t count = ferncrypt.ReadOutput(buffer, sizeof buffer);
            if (count <= 0)
                break;
            relay.Pass(buffer, std::size_t(count));
        }
        progress->Update();
    }

    ChildProcess::Ending ending;
    if (ferncrypt.Wait(&ending) != B_OK)
        return {"the end of ferncrypt could not be awaited."};
    if (!ending.exited)
        return {"ferncrypt was stopped by signal " + std::to_string(ending.status) + " (" + strsignal(ending.status) +
                "); the file may be partly changed."};
    if (ending.status == 0)
        return {};
    const std::string reason = relay.Reason().empty()
                                   ? "ferncrypt ended with exit status " + std::to_string(ending.status) + "."
                                   : relay.Reason();
    return {reason, relay.Began()};
}

// What the alert says when ferncrypt failed, in the words of `direction`.
BString failure_text(const Failure& failure, const BString& direction)
{
    const std::string done = direction == "-e" ? "encrypted" : "decrypted";
    if (!failure.partlyChanged)
        return BString(("The file was not " + done + ": " + failure.reason).c_str());
    // In place, the blocks before the failure are transformed and the rest
    // are not, and nothing in the file tells where the change stops.
    return BString(("The file may be partly " + done + ": " + failure.reason + " Its beginning may be " + done +
                    " and the rest is as it was; restore it from a copy.")
                       .c_str());
}

} // namespace

PAppWindow::PAppWindow(entry_ref /*directory*/, BMessage* message)
    : BWindow(kFrame, "Fernlock", B_TITLED_WINDOW, kWindowFlags, B_CURRENT_WORKSPACE)
{
    auto* view = new BView(Bounds(), "view", B_FOLLOW_ALL, 0);
    view->SetViewColor(ui_color(B_PANEL_BACKGROUND_COLOR));
    AddChild(view);

    auto* size128 = new BRadioButton(BRect(20, 20, 80, 40), nullptr, "128Bit", new BMessage(kSize128), kControlResizing,
                                     kControlFlags);
    size128->SetValue(B_CONTROL_ON);
    view->AddChild(size128);
    view->AddChild(new BRadioButton(BRect(100, 20, 160, 40), nullptr, "192Bit", new BMessage(kSize192),
                                    kControlResizing, kControlFlags));
    view->AddChild(new BRadioButton(BRect(180, 20, 240, 40), nullptr, "256Bit", new BMessage(kSize256),
                                    kControlResizing, kControlFlags));

    const float divider = key_divider(view, {"Key:", "Retype:"});
    fKeyControl = make_key_field(BRect(20, 50, 225, 80), "Key:", divider);
    view->AddChild(fKeyControl);
    // The design's frame has no height (top and bottom both 90). On screen a
    // frame is a control's least size: the toolkit gives the field the height
    // that one line of its font needs.
    fRetypeControl = make_key_field(BRect(20, 90, 225, 90), "Retype:", divider);
    view->AddChild(fRetypeControl);

    fEncryptButton = new BButton(BRect(20, 140, 100, 160), "enb", "Encrypt", new BMessage(kEncrypt), kControlResizing,
                                 kControlFlags);
    view->AddChild(fEncryptButton);
    fDecryptButton = new BButton(BRect(120, 140, 200, 160), "decb", "Decrypt", new BMessage(kDecrypt), kControlResizing,
                                 kControlFlags);
    view->AddChild(fDecryptButton);
    fCancelButton = new BButton(BRect(240, 140, 320, 160), "canbtn", "Cancel", new BMessage(kCancel), kControlResizing,
                                kControlFlags);
    view->AddChild(fCancelButton);

    fKeySize = "128";

    // Each entry replaces the one before: the window works on the last.
    entry_ref ref;
    for (int32 i = 0; message != nullptr && message->FindRef("refs", i, &ref) == B_OK; i++) {
        BEntry entry(&ref, true);
        BPath path;
        entry.GetPath(&path);
        fPath = path.Path();
    }
    // A host may name the ferncrypt to start; otherwise it is found by name.
    if (message != nullptr && message->FindRef("ferncrypt", 0, &ref) == B_OK)
        fFerncrypt = ref.path;

    Show();
}

PAppWindow::~PAppWindow() = default;

void PAppWindow::MessageReceived(BMessage* message)
{
    switch (message->what) {
    case kSize128:
        fKeySize = "128";
        break;
    case kSize192:
        fKeySize = "192";
        break;
    case kSize256:
        fKeySize = "256";
        break;
    case kEncrypt:
    case kDecrypt: {
        // Copies, wiped when they go out of scope: they are key material.
        const BString key(fKeyControl->Text());
        const BString retype(fRetypeControl->Text());
        if (key.Length() == 0 || key != retype) {
            show_alert(kRefusal);
            break;
        }
        fKey = key;
        fDirection = message->what == kEncrypt ? "-e" : "-d";
        Aes();
        break;
    }
    case kCancel:
        Quit();
        break;
    default:
        BWindow::MessageReceived(message);
        break;
    }
}

void PAppWindow::Aes()
{
    BString option(fDirection);
    option += fKeySize;
    const char* argv[] = {fFerncrypt.String(), option.String(), fKey.String(), fPath.String(), fPath.String(), nullptr};
    Progress progress(fEncryptButton->Parent(), {fEncryptButton, fDecryptButton, fCancelButton},
                      progress_text(fDirection, fPath));
    const Failure failure = run_ferncrypt(argv, &fKey, &progress);
    if (!failure.reason.empty()) {
        progress.End();
        show_alert(failure_text(failure, fDirection).String());
    }
    Quit();
}
