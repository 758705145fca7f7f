// SPDX-License-Identifier: MIT
#include "support/String.h"

#include "support/Wipe.h"

#include <cstring>

namespace {

// Keeps a text in a heap block one byte longer than the text, for the closing zero, and holds no
// block while the text is empty. Construction from a text and assignment go through Replace, +=
// through Append. Both fill a new block before this function wipes and frees the old one, so the
// bytes passed in may lie inside the string itself.
void release(char* data, std::size_t length)
{
    if (data == nullptr)
        return;
    wipe(data, length);
    delete[] data;
}

} // namespace

BString::BString() = default;

BString::BString(const char* text) { *this = text; }

BString::BString(const BString& other) { Replace(other.fData, std::size_t(other.fLength)); }

BString::~BString() { release(fData, std::size_t(fLength)); }

BString& BString::operator=(const BString& other)
{
    if (this != &other)
        Replace(other.fData, std::size_t(other.fLength));
    return *this;
}

BString& BString::operator=(const char* text)
{
    Replace(text, text == nullptr ? 0 : std::strlen(text));
    return *this;
}

BString& BString::operator+=(const BString& other) { return Append(other.String(), other.fLength); }

BString& BString::operator+=(const char* text)
{
    return text == nullptr ? *this : Append(text, int32(std::strlen(text)));
}

BString& BString::Append(const char* bytes, int32 length)
{
    // An empty addition leaves the block as it is, so an empty string keeps its null fData.
    if (length <= 0)
        return *this;
    const std::size_t total = std::size_t(fLength) + std::size_t(length);
    char* data = new char[total + 1];
    if (fLength > 0)
        std::memcpy(data, fData, std::size_t(fLength));
    std::memcpy(data + fLength, bytes, std::size_t(length));
    data[total] = '\0';
    // Not earlier: in s += s, bytes is the old block.
    release(fData, std::size_t(fLength));
    fData = data;
    fLength = int32(total);
    return *this;
}

const char* BString::String() const { return fData == nullptr ? "" : fData; }

bool BString::operator==(const BString& other) const
{
    // Equal lengths come first, so that memcmp stays within both texts.
    return fLength == other.fLength && std::memcmp(String(), other.String(), std::size_t(fLength)) == 0;
}

// Copies before it releases, so that assigning a string a part of itself works.
void BString::Replace(const char* bytes, std::size_t length)
{
    char* data = nullptr;
    if (length > 0) {
        data = new char[length + 1];
        std::memcpy(data, bytes, length);
        data[length] = '\0';
    }
    release(fData, std::size_t(fLength));
    fData = data;
    fLength = int32(length);
}
