// SPDX-License-Identifier: MIT
#pragma once

#include "support/SupportDefs.h"

#include <cstddef>

// A text of bytes. A string that holds no text reads as the empty text, never
// as NULL. Whatever storage a string gives up is wiped first, so a string that
// held key material leaves no copy of it behind.
class BString {
public:
    BString();
    BString(const char* text); // NULL gives the empty text
    BString(const BString& other);
    ~BString();

    BString& operator=(const BString& other);
    BString& operator=(const char* text);
    BString& operator+=(const BString& other);
    BString& operator+=(const char* text);
    BString& Append(const char* bytes, int32 length);

    const char* String() const; // never NULL; ends with a zero byte
    int32 Length() const { return fLength; }

    // Byte-for-byte comparison of the whole texts.
    bool operator==(const BString& other) const;
    bool operator!=(const BString& other) const { return !(*this == other); }

private:
    void Replace(const char* bytes, std::size_t length);

    char* fData = nullptr;
    int32 fLength = 0;
};
