// SPDX-License-Identifier: MIT
#include "record_keys.h"

#include "aes.h"
#include "support/Wipe.h"

#include <cstring>

namespace cli {

namespace {

// Enough that checking a guessed key against a record costs a thousand times
// what checking it against the encrypted file does; little beside a run.
constexpr int key_rounds = 1024;
constexpr char key_check_text[] = "Fernlock: the key of this run";

std::uint64_t load64(const unsigned char* bytes) {
    std::uint64_t word = 0;
    for (int i = 0; i < 8; ++i) {
        word |= std::uint64_t{bytes[i]} << (8 * i);
    }
    return word;
}

std::uint32_t load32(const unsigned char* bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

void store64(unsigned char* bytes, std::uint64_t word) {
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<unsigned char>(word >> (8 * i));
    }
}

} // namespace

record_keys::record_keys(const aes& cipher, const std::array<unsigned char, 16>& salt) {
    unsigned char block[16];
    std::memcpy(block, salt.data(), sizeof block);
    for (int round = 0; round < key_rounds; ++round) {
        cipher.encrypt_blocks(block, block, 1);
    }
    key_ = {load64(block), load64(block + 8)};
    wipe(block, sizeof block);
    // The NH key words: SipHash of their index, which tells nothing of the
    // digests' key.
    for (std::size_t i = 0; i < nh_key_.size(); i += 2) {
        unsigned char index[8];
        store64(index, i);
        const std::uint64_t words = record::siphash({key_[1], key_[0]}, index, sizeof index);
        nh_key_[i] = static_cast<std::uint32_t>(words);
        if (i + 1 < nh_key_.size()) {
            nh_key_[i + 1] = static_cast<std::uint32_t>(words >> 32);
        }
    }
}

record_keys::~record_keys() {
    wipe(key_.data(), sizeof key_);
    wipe(nh_key_.data(), sizeof nh_key_);
}

std::uint64_t record_keys::key_check() const {
    return record::siphash(key_, reinterpret_cast<const unsigned char*>(key_check_text), sizeof key_check_text - 1);
}

// NH over 32-byte strides, each word paired with the one four words on; a
// last half stride is paired with zeros.
std::uint64_t record_keys::nh(const unsigned char* data, std::size_t length, std::size_t shift) const {
    const std::uint32_t* key = nh_key_.data() + shift;
    std::uint64_t sum = 0;
    std::size_t at = 0;
    for (; at + 32 <= length; at += 32, key += 8) {
        for (std::size_t j = 0; j < 4; ++j) {
            const std::uint32_t a = load32(data + at + 4 * j) + key[j];
            const std::uint32_t b = load32(data + at + 16 + 4 * j) + key[j + 4];
            sum += std::uint64_t{a} * b;
        }
    }
    for (std::size_t j = 0; at < length && j < 4; ++j) {
        const std::uint32_t a = load32(data + at + 4 * j) + key[j];
        sum += std::uint64_t{a} * key[j + 4];
    }
    return sum;
}

std::uint64_t record_keys::digest(std::uint64_t sector, const unsigned char* data, std::size_t length) const {
    unsigned char message[32];
    store64(message, sector);
    store64(message + 8, length);
    store64(message + 16, nh(data, length, 0));
    store64(message + 24, nh(data, length, nh_shift));
    return record::siphash(key_, message, sizeof message);
}

} // namespace cli
