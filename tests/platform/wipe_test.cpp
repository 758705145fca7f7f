// SPDX-License-Identifier: MIT
// A string that held key material must leave no copy of it in memory it gives
// back. Every array this program frees is searched for a marker key first; a
// program of its own, since it replaces the global array allocation.
#include "support/String.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>
#include <string_view>

namespace {

constexpr std::string_view marker = "MARKER-KEY-5f3a";
bool marker_freed = false;

void check_and_free(void* block)
{
    if (block == nullptr)
        return;
    const std::string_view bytes(static_cast<const char*>(block), malloc_usable_size(block));
    if (bytes.find(marker) != std::string_view::npos)
        marker_freed = true;
    std::free(block);
}

// Whether `step` gave back memory that still held the marker.
template <typename Step>
bool leaves_marker(Step step)
{
    marker_freed = false;
    step();
    return marker_freed;
}

TEST(Wipe, StringsWipeWhatTheyGiveUp)
{
    const std::string key(marker);
    EXPECT_FALSE(leaves_marker([&] { BString text(key.c_str()); })) << "destroyed";
    EXPECT_FALSE(leaves_marker([&] {
        BString text(key.c_str());
        text = "replaced";
    })) << "assigned over";
    EXPECT_FALSE(leaves_marker([&] {
        BString text(key.c_str());
        text += "grown";
    })) << "appended to";
    EXPECT_FALSE(leaves_marker([&] {
        BString text(key.c_str());
        BString copy(text);
        copy = BString();
    })) << "copied, then cleared";
}

// The check itself: memory that is not wiped is found.
TEST(Wipe, UnwipedMemoryIsFound)
{
    // Called by name, so that no compiler may drop the allocation and with
    // it the copy, as it may for a new-expression.
    EXPECT_TRUE(leaves_marker([] {
        auto* plain = static_cast<char*>(::operator new[](marker.size()));
        std::memcpy(plain, marker.data(), marker.size());
        ::operator delete[](plain);
    }));
}

} // namespace

void* operator new[](std::size_t size)
{
    if (void* block = std::malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}

void operator delete[](void* block) noexcept { check_and_free(block); }
void operator delete[](void* block, std::size_t) noexcept { check_and_free(block); }
