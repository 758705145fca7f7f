// SPDX-License-Identifier: MIT
// Helpers shared by the cipher tests: hex in and out, random material, and a
// keyed object in one call.
#pragma once

#include "aes.h"

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

using bytes = std::vector<unsigned char>;

// Throws std::invalid_argument on an odd length or a non-hex character, so a
// mistyped vector fails loudly instead of testing something else.
bytes from_hex(std::string_view hex);

std::string to_hex(const unsigned char* data, std::size_t size);
std::string to_hex(const bytes& data);

// A schedule word as FIPS-197 prints it: its first byte (the least
// significant one here) first.
std::string word_hex(std::uint32_t word);

// Round key r of a schedule as one FIPS-197 style hex string.
std::string round_key_hex(const std::uint32_t* schedule, unsigned r);

// Fixed seed: a failure must reproduce.
using test_rng = std::mt19937_64;
bytes random_bytes(test_rng& rng, std::size_t size);

aes keyed(const bytes& key, aes::aes_key dir);

// The schedule and the block operation for one direction.
aes::aes_key schedule_for(bool encrypt);
aes::block_operation operation_for(bool encrypt);

// Every block of `in` on its own through the block operations: the reference
// that the engines' whole runs are held to.
bytes ecb(const bytes& key, const bytes& in, bool encrypt);

inline constexpr unsigned block_size = 16;
inline constexpr unsigned key_sizes[] = {128, 192, 256};
