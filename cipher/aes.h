// SPDX-License-Identifier: MIT
// AES block cipher (FIPS-197), table-driven, for 128-, 192- and 256-bit keys.
//
// Word convention: every 32-bit word below holds four bytes with the byte that
// comes first in FIPS-197's byte order as the least significant one, so block
// byte 4c+r is byte r (bits 8r..8r+7) of column word c. Results are stored back
// by the same rule, whatever the host's byte order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string.h>
#include <string_view>

// Round tables: sub-table k (entries 256k..256k+255) is the contribution of a
// state byte in row k to a whole output column.
//   ft_tab: SubBytes then MixColumns            (encryption, rounds 1..Nr-1)
//   fl_tab: SubBytes alone, byte kept in row k   (encryption, last round; SubWord)
//   it_tab: InvSubBytes then InvMixColumns      (decryption, rounds 1..Nr-1)
//   il_tab: InvSubBytes alone, byte kept in row k (decryption, last round)
extern const std::array<std::uint32_t, 1024> ft_tab;
extern const std::array<std::uint32_t, 1024> fl_tab;
extern const std::array<std::uint32_t, 1024> it_tab;
extern const std::array<std::uint32_t, 1024> il_tab;

// Entry i is x^i in GF(2^8), in byte 0.
extern const std::array<std::uint32_t, 32> rcon_tab;

// The S-box of FIPS-197 Figure 7 and its inverse (Figure 14).
extern const std::array<std::uint8_t, 256> s_box;
extern const std::array<std::uint8_t, 256> inv_s_box;

// A keyed AES instance. Plain data, no allocation, no validation: key size,
// key length and the order of calls are the caller's preconditions.
class aes {
public:
    enum aes_key : std::uint32_t {
        for_encrypt = 1, // build the encryption schedule only
        for_decrypt = 2, // build the encryption and the decryption schedule
    };

    // Builds the round keys from exactly bits/8 bytes at `key`; `bits` is 128,
    // 192 or 256. With for_encrypt, dec_keys is left exactly as it was. Any
    // other `bits` leaves the object unkeyed (Nk = 0) and reads no key byte.
    void key(const unsigned char* key, unsigned long bits, aes_key dir);

    // Transform one 16-byte block. All input bytes are read before any output
    // byte is written, so `in` and `out` may overlap; no alignment is needed.
    // encrypt needs a prior key(); decrypt needs the latest key() to have been
    // for_decrypt.
    void encrypt(const unsigned char* in, unsigned char* out) const;
    void decrypt(const unsigned char* in, unsigned char* out) const;

    // Either of the two, for a caller that picks one per run.
    using block_operation = void (aes::*)(const unsigned char* in, unsigned char* out) const;

    // Transform `blocks` consecutive 16-byte blocks (electronic codebook),
    // bit for bit as encrypt/decrypt would one block at a time, on the fastest
    // engine this processor offers. The same preconditions as encrypt/decrypt;
    // no alignment is needed. `out` may equal `in` or lie anywhere before it,
    // overlapping or not; an `out` inside the input after `in` is not allowed.
    // Nothing is allocated and nothing can fail, and no copy of a round key
    // is left behind on the stack or in a vector register.
    void encrypt_blocks(const unsigned char* in, unsigned char* out, std::size_t blocks) const;
    void decrypt_blocks(const unsigned char* in, unsigned char* out, std::size_t blocks) const;

    // Either of the two whole-run operations.
    using run_operation = void (aes::*)(const unsigned char* in, unsigned char* out, std::size_t blocks) const;

    std::uint32_t Nk;           // key length in words: 4, 6 or 8; Nr = Nk + 6
    std::uint32_t enc_keys[64]; // FIPS-197 w[i]; round key r is words 4r..4r+3
    std::uint32_t dec_keys[64]; // equivalent inverse cipher (FIPS-197 5.3.5), same order
    aes_key key_dir;            // the direction of the latest key() call
};

// The name of the engine behind aes::encrypt_blocks and aes::decrypt_blocks in
// this process, for instance "vaes", "aesni_avx", "aesni", "armv8_crypto" or
// "table".
const char* aes_engine_name();

// Every engine name on any architecture, fastest first where more than one
// can run; a build offers those of its own architecture.
inline constexpr const char* aes_engine_names[] = {"vaes", "aesni_avx", "aesni", "armv8_crypto", "table"};

enum class aes_engine_limit {
    limited,       // the named engine runs from now on
    unknown,       // no engine has that name
    not_available, // this processor, its OS or this build cannot run it
};

// Limits this process to the engine of that name, for a user who must avoid
// one or a benchmark that compares them; otherwise the process keeps the
// fastest. Called before any whole-run operation and before a second thread
// exists; at most once.
aes_engine_limit aes_limit_engine(std::string_view name);

// Sets every vector register to zero. A run of blocks leaves its round keys
// there, and the C library leaves what it copied; the dynamic linker saves
// them all on the stack the first time the program calls a library function.
void aes_clear_vector_registers();

// Clears what the functions its caller has just called left of a key: the
// vector registers, then `Bytes` of stack below the caller's frame, where
// their frames were. Registers first, since the wipe calls into the C library.
// Not inlined, so that its frame lies there, and not instrumented by the
// address sanitizer, whose unwritten guard zones around the area would keep
// what they lie over; encrypt_blocks and decrypt_blocks end with it.
template <std::size_t Bytes>
[[gnu::noinline, gnu::no_sanitize_address]] void aes_clear_traces() {
    aes_clear_vector_registers();
    unsigned char area[Bytes];
    explicit_bzero(area, sizeof area);
}
