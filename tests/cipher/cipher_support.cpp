// SPDX-License-Identifier: MIT
#include "cipher_support.h"

#include <stdexcept>

namespace {

// Converts between bytes and hex text, draws random bytes, and wraps keying and block calls so
// that a bool selects the direction. The word and round-key printers go through the same digit
// loop as to_hex, so their results compare as plain lowercase strings. ecb joins the keying
// helpers: one keyed object, then one block operation per 16 bytes.
int nibble(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

bytes from_hex(std::string_view hex) {
    // An even length also guarantees that hex[i + 1] exists in the loop. An empty string passes
    // and gives an empty vector.
    if (hex.size() % 2 != 0) {
        throw std::invalid_argument("odd number of hex digits in \"" + std::string(hex) + "\"");
    }
    bytes out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nibble(hex[i]);
        const int lo = nibble(hex[i + 1]);
        // nibble returns -1 for a non-hex character, so this must be checked before the digits are
        // combined.
        if (hi < 0 || lo < 0) {
            throw std::invalid_argument("not a hex string: \"" + std::string(hex) + "\"");
        }
        out.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    return out;
}

std::string to_hex(const unsigned char* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0f];
    }
    return out;
}

std::string to_hex(const bytes& data) { return to_hex(data.data(), data.size()); }

std::string word_hex(std::uint32_t word) {
    // Shifts make the order independent of the host: 0x16157e2b prints as 2b7e1516.
    const unsigned char b[4] = {static_cast<unsigned char>(word), static_cast<unsigned char>(word >> 8),
                                static_cast<unsigned char>(word >> 16), static_cast<unsigned char>(word >> 24)};
    return to_hex(b, 4);
}

std::string round_key_hex(const std::uint32_t* schedule, unsigned r) {
    std::string out;
    for (unsigned c = 0; c < 4; ++c) {
        // Four words per round key, so round key 10 starts at word 40.
        out += word_hex(schedule[4 * r + c]);
    }
    return out;
}

bytes random_bytes(test_rng& rng, std::size_t size) {
    // Draws int because the standard distribution does not support character types.
    std::uniform_int_distribution<int> byte(0, 255);
    bytes out(size);
    for (auto& b : out) {
        b = static_cast<unsigned char>(byte(rng));
    }
    return out;
}

aes keyed(const bytes& key, aes::aes_key dir) {
    aes a{};
    // key() takes its length in bits, so 24 bytes become 192.
    a.key(key.data(), 8 * key.size(), dir);
    return a;
}

aes::aes_key schedule_for(bool encrypt) { return encrypt ? aes::for_encrypt : aes::for_decrypt; }

aes::block_operation operation_for(bool encrypt) { return encrypt ? &aes::encrypt : &aes::decrypt; }

bytes ecb(const bytes& key, const bytes& in, bool encrypt) {
    const aes a = keyed(key, schedule_for(encrypt));
    bytes out(in.size());
    // The input must be whole blocks, as each step reads and writes 16 bytes.
    for (std::size_t i = 0; i < in.size(); i += block_size) {
        (a.*operation_for(encrypt))(in.data() + i, out.data() + i);
    }
    return out;
}
