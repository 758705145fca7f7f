// SPDX-License-Identifier: MIT
#pragma once

#include "app/Message.h"
#include "interface/Window.h"
#include "storage/Entry.h"
#include "support/String.h"

class BButton;
class BTextControl;

// The messages of the key window's controls.
inline constexpr uint32 kSize128 = four_char_code("S128");
inline constexpr uint32 kSize192 = four_char_code("S192");
inline constexpr uint32 kSize256 = four_char_code("S256");
inline constexpr uint32 kKeyCommitted = four_char_code("key ");
inline constexpr uint32 kEncrypt = four_char_code("ECPT");
inline constexpr uint32 kDecrypt = four_char_code("DCPT");
inline constexpr uint32 kCancel = four_char_code("Btnc");
static_assert(kSize128 == 0x53313238 && kSize192 == 0x53313932 && kSize256 == 0x53323536);
static_assert(kKeyCommitted == 0x6B657920);
static_assert(kEncrypt == 0x45435054 && kDecrypt == 0x44435054 && kCancel == 0x42746E63);

// The key window: the key size, the key typed twice, and Encrypt, Decrypt or
// Cancel. On a valid confirmation it runs ferncrypt on the selected file in
// place and closes. It is on screen, and its thread runs, once the
// constructor returns; it deletes itself when it quits.
class PAppWindow : public BWindow {
public:
    // Reads the path of the last entry in the "refs" field of `message`,
    // links followed, and the ferncrypt to start from its "ferncrypt" field
    // (without one, ferncrypt is found on the search path); `message` is not
    // kept and `directory` is not read.
    PAppWindow(entry_ref directory, BMessage* message);
    ~PAppWindow() override;

    void MessageReceived(BMessage* message) override;

    // Runs ferncrypt with fDirection and fKeySize as its option, fKey, and
    // fPath as input and output, waits for it, and quits the window.
    // Virtual, yet no class can safely override it: the constructor shows
    // the window, so its thread may confirm, and call Aes, before a derived
    // class's constructor has run.
    virtual void Aes();

private:
    BTextControl* fKeyControl;
    BTextControl* fRetypeControl;
    BButton* fEncryptButton;
    BButton* fDecryptButton;
    BButton* fCancelButton;
    BString fPath;
    BString fKeySize;
    BString fKey;
    BString fDirection;
    BString fFerncrypt = "ferncrypt";
};
