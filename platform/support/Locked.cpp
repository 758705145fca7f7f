// SPDX-License-Identifier: MIT
#include "support/Locked.h"

#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// mlock works on whole pages; a lock of the pages around the data covers it.
struct Pages {
    void* start;
    std::size_t size;
};

Pages pages_of(const void* data, std::size_t size)
{
    const auto page = std::uintptr_t(sysconf(_SC_PAGESIZE));
    const auto first = std::uintptr_t(data) / page * page;
    const auto end = (std::uintptr_t(data) + size + page - 1) / page * page;
    return {reinterpret_cast<void*>(first), std::size_t(end - first)};
}

} // namespace

bool lock_in_memory(const void* data, std::size_t size)
{
    if (data == nullptr || size == 0)
        return true;
    const Pages pages = pages_of(data, size);
    return mlock(pages.start, pages.size) == 0;
}
