// SPDX-License-Identifier: MIT
#pragma once

#include "support/SupportDefs.h"

#include <cstddef>

// A text that is key material: kept in pages of its own, locked against
// swapping where the system allows it (see lock_in_memory), and wiped
// whenever the text is replaced or the string goes. Never copied.
class SecretString {
public:
    SecretString() = default;
    ~SecretString();
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;

    void SetTo(const char* bytes, std::size_t length);
    void SetTo(const char* text); // NULL gives the empty text
    void Clear();

    const char* String() const; // never NULL; ends with a zero byte
    std::size_t Length() const { return fLength; }

    // Whether the text's pages are locked; true while it has none.
    bool IsLocked() const { return fLocked; }

private:
    void Release();

    char* fData = nullptr;
    std::size_t fCapacity = 0; // the size of the pages at fData
    std::size_t fLength = 0;
    bool fLocked = true;
};
