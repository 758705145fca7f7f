// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

// Open modes for BFile: one access mode, B_READ_ONLY or B_WRITE_ONLY, combined
// with any of the other flags.
inline constexpr std::uint32_t B_READ_ONLY = 0x0000;
inline constexpr std::uint32_t B_WRITE_ONLY = 0x0001;
inline constexpr std::uint32_t B_CREATE_FILE = 0x0100; // make the file when it is missing
inline constexpr std::uint32_t B_ERASE_FILE = 0x0200;  // truncate it to length 0
inline constexpr std::uint32_t B_OPEN_AT_END = 0x0400; // every write goes to its end
