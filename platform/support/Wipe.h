// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string.h>

// Clears memory that held key material. Unlike memset before a release, the
// compiler may not drop it as a dead store.
inline void wipe(void* data, std::size_t size) { explicit_bzero(data, size); }

// Wipes an object when the scope that declares this ends, whichever way it
// ends: by return or by exception.
class ScopedWipe {
public:
    ScopedWipe(void* data, std::size_t size) : fData(data), fSize(size) {}
    ~ScopedWipe() { wipe(fData, fSize); }
    ScopedWipe(const ScopedWipe&) = delete;
    ScopedWipe& operator=(const ScopedWipe&) = delete;

private:
    void* fData;
    std::size_t fSize;
};
