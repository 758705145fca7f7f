// SPDX-License-Identifier: MIT
#include "PAppWindow.h"

#include "interrupted_run.h"
#include "texts.h"

#include "interface/Alert.h"
#include "interface/Button.h"
#include "interface/RadioButton.h"
#include "interface/StatusBar.h"
#include "interface/TextControl.h"
#include "interface/TextView.h"
#include "interface/View.h"
#include "storage/Path.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace {

constexpr BRect kFrame(64, 64, 400, 240);
constexpr uint32 kWindowFlags = B_NOT_RESIZABLE | B_NOT_ZOOMABLE | B_NOT_MINIMIZABLE;
constexpr uint32 kControlResizing = B_FOLLOW_LEFT | B_FOLLOW_TOP;
constexpr uint32 kControlFlags = B_WILL_DRAW | B_NAVIGABLE;
constexpr float kDivider = 40;
// Between a key field's label and its entry.
constexpr float kLabelGap = 8;

constexpr const char* kRefusal = "The keys do not match, or the fields are empty.";

// A run shorter than this passes without a change on screen. After it, the
// bar shows how far the run has got, or, until that is known, moves on at
// every interval.
constexpr std::chrono::milliseconds kProgressDelay(200);
constexpr std::chrono::milliseconds kPulseInterval(100);
// Where the buttons are, which cannot be used during a run; Stop takes
// Cancel's place.
constexpr BRect kProgressFrame(20, 132, 225, 170);
constexpr BRect kStopFrame(240, 140, 320, 160);

// What the window's run tells it, and Stop.
constexpr uint32 kRunProgress = four_char_code("_PRG");
constexpr uint32 kRunEnded = four_char_code("_END");
// Shows, before anything else, that the file carries an interrupted run.
constexpr uint32 kShowInterruptedRun = four_char_code("_INT");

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

// "Encrypting notes.txt…": the direction and the file's name.
BString progress_text(const char* doing, const BString& path)
{
    const std::string_view whole(path.String());
    BString text(doing);
    text += std::string(whole.substr(whole.rfind('/') + 1)).c_str();
    text += "\u2026";
    return text;
}

const char* run_name(bool encrypting) { return encrypting ? "encryption" : "decryption"; }

// Which button finishes an interrupted run and which undoes it: either
// needs that run's key.
std::string recovery_text(const record::interrupted_run& run)
{
    const char* finish = run.encrypting ? "Encrypt" : "Decrypt";
    const char* undo = run.encrypting ? "Decrypt" : "Encrypt";
    return "With the same " + std::to_string(run.bits) + "-bit key as the interrupted " + run_name(run.encrypting) +
           ", " + finish + " finishes it, " + undo + " puts the file back as it was before it.";
}

// What the window says as it opens on a file that carries an interrupted run.
std::string interrupted_run_text(const record::interrupted_run& run)
{
    return std::string("This file's ") + run_name(run.encrypting) + " was interrupted. " + recovery_text(run);
}

// What the alert says when a run did not simply succeed, in the words of
// `direction`; empty when there is nothing to say. `interrupted` is the
// interrupted run that the file carries now, if any.
BString outcome_text(const FerncryptRun::Outcome& outcome, const BString& direction,
                     const std::optional<record::interrupted_run>& interrupted)
{
    using Verdict = FerncryptRun::Outcome::Verdict;
    const bool encrypting = direction == "-e";
    const std::string done = encrypting ? "encrypted" : "decrypted";
    std::string text;
    switch (outcome.verdict) {
    case Verdict::succeeded: {
        const bool recovered = outcome.ending == cli::run_ending::finished || outcome.ending == cli::run_ending::undone;
        if (!outcome.endedFirst && !recovered && outcome.reason.empty())
            return BString();
        text = outcome.endedFirst ? "The run had ended before it could be stopped: the " : "The ";
        // A run that finished an interrupted one went its way; one that
        // undid it went the other.
        if (outcome.ending == cli::run_ending::finished)
            text.append("interrupted ").append(run_name(encrypting)).append(" was finished, and the file is ");
        else if (outcome.ending == cli::run_ending::undone)
            text.append("interrupted ")
                .append(run_name(!encrypting))
                .append(" was undone, and the file is back as it was before it");
        else
            text.append("file is ");
        if (outcome.ending != cli::run_ending::undone)
            text.append(done);
        if (outcome.reason.empty())
            text.append(".");
        else
            text.append(", but ferncrypt reported: ").append(outcome.reason);
        break;
    }
    case Verdict::notChanged:
        if (!outcome.reason.starts_with(cli::interrupted_other_key_failure)) {
            text = "The file was not " + done + ": " + outcome.reason;
            break;
        }
        text = "The file was not " + done + ": its interrupted run was started with another key or key size.";
        if (interrupted)
            text.append(" ").append(recovery_text(*interrupted));
        break;
    case Verdict::partlyChanged:
        text = "The file may be partly " + done + ": " + outcome.reason;
        if (outcome.ending == cli::run_ending::in_doubt)
            text += " Its bytes " + std::to_string(outcome.firstInDoubt) + " to " +
                    std::to_string(outcome.lastInDoubt) + " may still be changed.";
        // The record that stays tells what is done and what is not; without
        // one, nothing in the file tells which blocks are transformed.
        text.append(" ").append(interrupted ? recovery_text(*interrupted) : "Restore it from a copy.");
        break;
    }
    return BString(text.c_str());
}

} // namespace

// Once a run has gone on long enough to be noticed, shows in place of the
// buttons what the window is doing and how far it has got, with Stop beside
// it; the other controls are greyed until the run ends.
class RunProgress {
public:
    RunProgress(BView* view, std::vector<BControl*> controls, std::vector<BView*> buttons, BString text)
        : fView(view), fControls(std::move(controls)), fButtons(std::move(buttons)), fText(std::move(text))
    {
    }

    // Called at least at every tick while the run goes on; `fraction` below
    // 0 while how far it has got is not known.
    void Update(float fraction)
    {
        const auto now = Clock::now();
        if (fBar == nullptr) {
            if (now - fStarted < kProgressDelay)
                return;
            Show();
        }
        if (fraction >= 0) {
            fBar->SetTo(fraction);
        } else if (now - fPulsed >= kPulseInterval) {
            fBar->Pulse();
            fPulsed = now;
        }
    }

    // Stop was pressed: the bar says that the file is being put back, also
    // when it comes up only after that.
    void Stopping(const BString& text)
    {
        fText = text;
        fStopping = true;
        if (fBar == nullptr)
            return;
        fBar->SetText(text.String());
        fStop->SetEnabled(false);
    }

    // The buttons and the controls come back, for what the window says next.
    void End()
    {
        if (fBar == nullptr)
            return;
        fBar->Hide();
        fStop->Hide();
        for (BView* button : fButtons)
            button->Show();
        for (BControl* control : fControls)
            control->SetEnabled(true);
    }

private:
    using Clock = std::chrono::steady_clock;

    void Show()
    {
        for (BView* button : fButtons)
            button->Hide();
        for (BControl* control : fControls)
            control->SetEnabled(false);
        fBar = new BStatusBar(kProgressFrame, "progress", kControlResizing, B_WILL_DRAW);
        fBar->SetMaxValue(1);
        fBar->SetText(fText.String());
        fView->AddChild(fBar);
        fStop = new BButton(kStopFrame, "stopbtn", "Stop", new BMessage(kStop), kControlResizing, kControlFlags);
        fView->AddChild(fStop);
        if (fStopping)
            fStop->SetEnabled(false);
    }

    BView* fView;
    std::vector<BControl*> fControls;
    std::vector<BView*> fButtons;
    BString fText;
    bool fStopping = false;
    BStatusBar* fBar = nullptr; // the view tree owns it, and the Stop button
    BButton* fStop = nullptr;
    Clock::time_point fStarted = Clock::now();
    Clock::time_point fPulsed{};
};

PAppWindow::PAppWindow(entry_ref /*directory*/, BMessage* message)
    : BWindow(kFrame, "Fernlock", B_TITLED_WINDOW, kWindowFlags, B_CURRENT_WORKSPACE)
{
    auto* view = new BView(Bounds(), "view", B_FOLLOW_ALL, 0);
    view->SetViewColor(ui_color(B_PANEL_BACKGROUND_COLOR));
    AddChild(view);

    fSize128 = new BRadioButton(BRect(20, 20, 80, 40), nullptr, "128Bit", new BMessage(kSize128), kControlResizing,
                                kControlFlags);
    fSize128->SetValue(B_CONTROL_ON);
    view->AddChild(fSize128);
    fSize192 = new BRadioButton(BRect(100, 20, 160, 40), nullptr, "192Bit", new BMessage(kSize192), kControlResizing,
                                kControlFlags);
    view->AddChild(fSize192);
    fSize256 = new BRadioButton(BRect(180, 20, 240, 40), nullptr, "256Bit", new BMessage(kSize256), kControlResizing,
                                kControlFlags);
    view->AddChild(fSize256);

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
    // The file as it is now: a path swapped for another file before the key
    // is confirmed is refused by the run.
    struct stat status;
    if (fPath.Length() > 0 && stat(fPath.String(), &status) == 0)
        fFile = {uint64_t(status.st_dev), uint64_t(status.st_ino)};
    // A host may name the ferncrypt to start; otherwise it is found by name.
    if (message != nullptr && message->FindRef("ferncrypt", 0, &ref) == B_OK)
        fFerncrypt = ref.path;

    // Only that run's key size can finish or undo it; the notice comes
    // before anything a person does in the window.
    if (const auto interrupted = record::find_interrupted_run(fPath.String())) {
        for (BRadioButton* size : {fSize128, fSize192, fSize256}) {
            if (std::to_string(interrupted->bits) + "Bit" == size->Label()) {
                size->SetValue(B_CONTROL_ON);
                fKeySize = std::to_string(interrupted->bits).c_str();
            }
        }
        fInterruptedRunText = interrupted_run_text(*interrupted).c_str();
        PostMessage(kShowInterruptedRun);
    }
}

PAppWindow::~PAppWindow() = default;

bool PAppWindow::QuitRequested()
{
    // Closing the window during a run stops it; the window closes once the
    // file is back as it was and the alert has said so.
    if (fRun != nullptr) {
        StopRun();
        return false;
    }
    return true;
}

void PAppWindow::MessageReceived(BMessage* message)
{
    // During a run only Stop and the run's own news count; Cancel stops it,
    // as closing the window does.
    if (fRun != nullptr) {
        switch (message->what) {
        case kStop:
        case kCancel:
            StopRun();
            break;
        case kRunProgress:
            fProgress->Update(fRun->Fraction());
            break;
        case kRunEnded:
            EndRun();
            break;
        default:
            break;
        }
        return;
    }
    switch (message->what) {
    case kShowInterruptedRun:
        show_alert(fInterruptedRunText.String());
        break;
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
        // Read where the fields keep their texts, locked and wiped; no other
        // copy is made.
        const char* key = fKeyControl->Text();
        const char* retype = fRetypeControl->Text();
        if (key[0] == '\0' || std::strcmp(key, retype) != 0) {
            show_alert(kRefusal);
            break;
        }
        fKey.SetTo(key);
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
    const bool encrypt = fDirection == "-e";
    auto run = std::make_unique<FerncryptRun>(this, kRunProgress, kRunEnded);
    const status_t started = run->Start(fFerncrypt.String(), option.String(), fPath.String(), fFile, fKey);
    // ferncrypt has its copy now, or will never need one.
    fKey.Clear();
    if (started != B_OK) {
        FerncryptRun::Outcome outcome;
        outcome.reason = std::string("ferncrypt could not be started (") + status_text(started) + ").";
        show_alert(outcome_text(outcome, fDirection, std::nullopt).String());
        Quit();
        return;
    }
    fRun = std::move(run);
    fProgress = std::make_unique<RunProgress>(
        fEncryptButton->Parent(), std::vector<BControl*>{fSize128, fSize192, fSize256, fKeyControl, fRetypeControl},
        std::vector<BView*>{fEncryptButton, fDecryptButton, fCancelButton},
        progress_text(encrypt ? "Encrypting " : "Decrypting ", fPath));
}

void PAppWindow::StopRun()
{
    fRun->Stop();
    fStopAsked = true;
    fProgress->Stopping(progress_text("Stopping, putting back ", fPath));
}

void PAppWindow::EndRun()
{
    FerncryptRun::Outcome outcome = fRun->Finish();
    fRun.reset();
    // A Stop that came after the run's watch had seen its end reached no
    // one, yet the person asked for it and must hear that it was too late.
    if (fStopAsked && outcome.verdict == FerncryptRun::Outcome::Verdict::succeeded)
        outcome.endedFirst = true;
    // What the file carries now says how to finish or undo what is left.
    std::optional<record::interrupted_run> interrupted;
    if (outcome.verdict != FerncryptRun::Outcome::Verdict::succeeded)
        interrupted = record::find_interrupted_run(fPath.String());
    const BString text = outcome_text(outcome, fDirection, interrupted);
    if (text.Length() > 0) {
        fProgress->End();
        show_alert(text.String());
    }
    Quit();
}
