// SPDX-License-Identifier: MIT
#pragma once

#include <climits>
#include <cstdint>

// Result of a platform operation: B_OK, one of the codes below, or a negated
// errno value when the failure came from the operating system. The codes of
// our own start at the most negative value, so the two ranges never meet.
using status_t = std::int32_t;

inline constexpr status_t B_OK = 0;
inline constexpr status_t B_ERROR = INT32_MIN;
inline constexpr status_t B_NO_INIT = B_ERROR + 1;
inline constexpr status_t B_BAD_VALUE = B_ERROR + 2;
inline constexpr status_t B_BAD_INDEX = B_ERROR + 3;
inline constexpr status_t B_NAME_NOT_FOUND = B_ERROR + 4;
inline constexpr status_t B_BAD_THREAD_ID = B_ERROR + 5;

// What a status means, in words a message to the user can carry.
const char* status_text(status_t status);

using int8 = std::int8_t;
using uint8 = std::uint8_t;
using int32 = std::int32_t;
using uint32 = std::uint32_t;

// A message code written as four characters, the first in the most
// significant byte: four_char_code("ECPT") is 0x45435054. Multi-character
// literals would do the same but their value is implementation-defined.
constexpr uint32 four_char_code(const char (&text)[5])
{
    return uint32(uint8(text[0])) << 24 | uint32(uint8(text[1])) << 16 | uint32(uint8(text[2])) << 8 |
           uint32(uint8(text[3]));
}
