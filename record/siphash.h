// SPDX-License-Identifier: MIT
// SipHash-2-4 (Aumasson and Bernstein, 2012): a keyed 64-bit digest, cheap
// enough to take of every sector a run is about to write, and a
// pseudorandom function, so that a digest tells nothing of what it covers
// to anyone without its key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace record {

using siphash_key = std::array<std::uint64_t, 2>;

namespace siphash_detail {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct state {
    std::uint64_t v0, v1, v2, v3;

    constexpr void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }

    constexpr void absorb(std::uint64_t m) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

// Little-endian whatever the host, as the algorithm defines its words; the
// compiler makes one load of it.
constexpr std::uint64_t load_le(const unsigned char* p, std::size_t count) {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < count; ++i) {
        word |= std::uint64_t{p[i]} << (8 * i);
    }
    return word;
}

} // namespace siphash_detail

constexpr std::uint64_t siphash(const siphash_key& key, const unsigned char* data, std::size_t length) {
    siphash_detail::state s{key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL,
                            key[0] ^ 0x6c7967656e657261ULL, key[1] ^ 0x7465646279746573ULL};
    const std::size_t whole = length / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        s.absorb(siphash_detail::load_le(data + i, 8));
    }
    s.absorb(siphash_detail::load_le(data + whole, length - whole) | (std::uint64_t{length & 0xff} << 56));
    s.v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) {
        s.round();
    }
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

namespace siphash_detail {

// The published vectors: key bytes 00..0f, message bytes 00..(n - 1).
constexpr std::uint64_t published_vector(std::size_t n) {
    std::array<unsigned char, 64> message{};
    for (std::size_t i = 0; i < message.size(); ++i) {
        message[i] = static_cast<unsigned char>(i);
    }
    return siphash({0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL}, message.data(), n);
}

static_assert(published_vector(0) == 0x726fdb47dd0e0e31ULL);
static_assert(published_vector(15) == 0xa129ca6149be45e5ULL);

} // namespace siphash_detail

} // namespace record
