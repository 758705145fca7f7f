// SPDX-License-Identifier: MIT
#include "support/SecretString.h"

#include "support/Wipe.h"

#include <cstring>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

// Holds one text in anonymous pages, which SetTo() reuses while they are large enough and replaces
// otherwise. Wipes cover the whole capacity, not just the current length.
SecretString::~SecretString() { Release(); }

void SecretString::SetTo(const char* bytes, std::size_t length)
{
    if (length + 1 > fCapacity) {
        Release();
        const auto page = std::size_t(sysconf(_SC_PAGESIZE));
        // Rounds length + 1 up to whole pages: with 4096-byte pages, length 4095 takes one page
        // and 4096 takes two.
        const std::size_t capacity = (length + page) / page * page;
        // Pages of its own, so that no other data shares their lock and
        // their release takes nothing else with them.
        void* pages = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED)
            throw std::bad_alloc();
        fData = static_cast<char*>(pages);
        fCapacity = capacity;
        // A refused lock is not an error; the text is stored anyway and IsLocked() reports it.
        fLocked = mlock(fData, fCapacity) == 0;
        madvise(fData, fCapacity, MADV_DONTDUMP);
    }
    // Besides clearing the old text, this supplies the zero byte that ends the new one.
    wipe(fData, fCapacity);
    if (length > 0)
        std::memmove(fData, bytes, length);
    fLength = length;
}

void SecretString::SetTo(const char* text) { SetTo(text, text == nullptr ? 0 : std::strlen(text)); }

void SecretString::Clear()
{
    if (fData != nullptr)
        wipe(fData, fCapacity);
    fLength = 0;
}

const char* SecretString::String() const { return fData == nullptr ? "" : fData; }

void SecretString::Release()
{
    if (fData == nullptr)
        return;
    wipe(fData, fCapacity);
    munmap(fData, fCapacity);
    fData = nullptr;
    fCapacity = 0;
    fLength = 0;
    fLocked = true;
}
