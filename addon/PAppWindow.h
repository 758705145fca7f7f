// SPDX-License-Identifier: MIT
#pragma once

#include "FerncryptRun.h"
#include "app/Message.h"
#include "interface/Window.h"
#include "storage/Entry.h"
#include "support/SecretString.h"
#include "support/String.h"

#include <memory>

class BButton;
class BRadioButton;
class BTextControl;
class RunProgress;

// The messages of the key window's controls.
inline constexpr uint32 kSize128 = four_char_code("S128");
inline constexpr uint32 kSize192 = four_char_code("S192");
inline constexpr uint32 kSize256 = four_char_code("S256");
inline constexpr uint32 kKeyCommitted = four_char_code("key ");
inline constexpr uint32 kEncrypt = four_char_code("ECPT");
inline constexpr uint32 kDecrypt = four_char_code("DCPT");
inline constexpr uint32 kCancel = four_char_code("Btnc");
inline constexpr uint32 kStop = four_char_code("Stop");
static_assert(kSize128 == 0x53313238 && kSize192 == 0x53313932 && kSize256 == 0x53323536);
static_assert(kKeyCommitted == 0x6B657920);
static_assert(kEncrypt == 0x45435054 && kDecrypt == 0x44435054 && kCancel == 0x42746E63);

// The key window: the key size, the key typed twice, and Encrypt, Decrypt or
// Cancel. On a valid confirmation it runs ferncrypt on the selected file in
// place, shows how far the run has got with Stop beside it, and closes when
// the run has ended. A file that carries the record of an interrupted run is
// named as such first, with that run's key size chosen. It comes on screen, and its thread runs, at Show; it
// deletes itself when it quits.
class PAppWindow : public BWindow {
public:
    // Reads the path of the last entry in the "refs" field of `message`,
    // links followed, and the ferncrypt to start from its "ferncrypt" field
    // (without one, ferncrypt is found on the search path); `message` is not
    // kept and `directory` is not read.
    PAppWindow(entry_ref directory, BMessage* message);
    ~PAppWindow() override;

    void MessageReceived(BMessage* message) override;
    // False during a run, which it stops instead: the window closes once
    // the run has ended.
    bool QuitRequested() override;

    // Starts ferncrypt with fDirection and fKeySize as its option, fKey
    // handed over privately, and fPath as input and output; the window quits
    // once it has ended.
    virtual void Aes();

private:
    void StopRun();
    void EndRun();

    BRadioButton* fSize128;
    BRadioButton* fSize192;
    BRadioButton* fSize256;
    BTextControl* fKeyControl;
    BTextControl* fRetypeControl;
    BButton* fEncryptButton;
    BButton* fDecryptButton;
    BButton* fCancelButton;
    BString fPath;
    cli::file_id fFile; // what fPath named when the window was opened
    BString fKeySize;
    SecretString fKey;
    BString fDirection;
    BString fFerncrypt = "ferncrypt";
    BString fInterruptedRunText;        // when the file carries an interrupted run
    std::unique_ptr<FerncryptRun> fRun; // while a run goes on
    std::unique_ptr<RunProgress> fProgress;
    bool fStopAsked = false; // during the run
};
