// SPDX-License-Identifier: MIT
// AES on the ARMv8 Cryptography Extensions. AESE is AddRoundKey, SubBytes and
// ShiftRows in that order, AESMC is MixColumns; AESD and AESIMC are their
// inverses. So round key r enters at the start of round r, not at its end,
// and the last round key is a plain XOR after the last AESE. Decryption runs
// the equivalent inverse cipher (FIPS-197 5.3.5): dec_keys already holds its
// round keys, InvMixColumns applied, so they need no AESIMC here.
#if defined(__aarch64__)

#include "aes_engine.h"

#include <arm_neon.h>
#include <sys/auxv.h>

#include <cstddef>
#include <cstdint>

// The functions that use the instructions are compiled for them alone: the
// rest of the program runs on any ARMv8 processor, and this engine is chosen
// only where the processor reports them. Clang 14 offers the intrinsics only
// to a file built for the extension, which cipher/CMakeLists.txt arranges.
#if defined(__clang__)
#define FERNLOCK_AES_TARGET
#else
#define FERNLOCK_AES_TARGET __attribute__((target("+crypto")))
#endif

namespace {

// Blocks in flight at once: each AESE/AESMC pair depends on the one before in
// the same block only, so independent blocks fill the pipeline.
constexpr std::size_t group = 8;

// Up to 15 round keys, as byte strings in FIPS-197's order.
struct round_keys {
    uint8x16_t key[15];
    unsigned rounds; // Nr
};

// The words hold the first byte lowest; assembling the bytes by shifts keeps
// that true whatever order the processor stores words in.
FERNLOCK_AES_TARGET round_keys load_schedule(const std::uint32_t* words, std::uint32_t Nk) {
    round_keys keys{};
    keys.rounds = Nk + 6;
    for (unsigned r = 0; r <= keys.rounds; ++r) {
        std::uint8_t bytes[16];
        for (unsigned i = 0; i < 16; ++i) {
            bytes[i] = static_cast<std::uint8_t>(words[4 * r + i / 4] >> (8 * (i % 4)));
        }
        keys.key[r] = vld1q_u8(bytes);
    }
    return keys;
}

// All n blocks are read before any is written, so `out` may equal `in`.
template <std::size_t n>
FERNLOCK_AES_TARGET void encrypt_group(const round_keys& keys, const unsigned char* in, unsigned char* out) {
    uint8x16_t s[n];
    for (std::size_t b = 0; b < n; ++b) {
        s[b] = vld1q_u8(in + 16 * b);
    }
    for (unsigned r = 0; r + 1 < keys.rounds; ++r) {
        for (std::size_t b = 0; b < n; ++b) {
            s[b] = vaesmcq_u8(vaeseq_u8(s[b], keys.key[r]));
        }
    }
    const unsigned last = keys.rounds;
    for (std::size_t b = 0; b < n; ++b) {
        s[b] = veorq_u8(vaeseq_u8(s[b], keys.key[last - 1]), keys.key[last]);
    }
    for (std::size_t b = 0; b < n; ++b) {
        vst1q_u8(out + 16 * b, s[b]);
    }
}

template <std::size_t n>
FERNLOCK_AES_TARGET void decrypt_group(const round_keys& keys, const unsigned char* in, unsigned char* out) {
    uint8x16_t s[n];
    for (std::size_t b = 0; b < n; ++b) {
        s[b] = vld1q_u8(in + 16 * b);
    }
    for (unsigned r = keys.rounds; r > 1; --r) {
        for (std::size_t b = 0; b < n; ++b) {
            s[b] = vaesimcq_u8(vaesdq_u8(s[b], keys.key[r]));
        }
    }
    for (std::size_t b = 0; b < n; ++b) {
        s[b] = veorq_u8(vaesdq_u8(s[b], keys.key[1]), keys.key[0]);
    }
    for (std::size_t b = 0; b < n; ++b) {
        vst1q_u8(out + 16 * b, s[b]);
    }
}

FERNLOCK_AES_TARGET void arm_encrypt(const aes& cipher, const unsigned char* in, unsigned char* out,
                                     std::size_t blocks) {
    const round_keys keys = load_schedule(cipher.enc_keys, cipher.Nk);
    std::size_t i = 0;
    for (; i + group <= blocks; i += group) {
        encrypt_group<group>(keys, in + 16 * i, out + 16 * i);
    }
    for (; i < blocks; ++i) {
        encrypt_group<1>(keys, in + 16 * i, out + 16 * i);
    }
}

FERNLOCK_AES_TARGET void arm_decrypt(const aes& cipher, const unsigned char* in, unsigned char* out,
                                     std::size_t blocks) {
    const round_keys keys = load_schedule(cipher.dec_keys, cipher.Nk);
    std::size_t i = 0;
    for (; i + group <= blocks; i += group) {
        decrypt_group<group>(keys, in + 16 * i, out + 16 * i);
    }
    for (; i < blocks; ++i) {
        decrypt_group<1>(keys, in + 16 * i, out + 16 * i);
    }
}

bool arm_available() { return (getauxval(AT_HWCAP) & HWCAP_AES) != 0; }

} // namespace

void aes_clear_vector_registers() {
    asm volatile("movi v0.16b, #0\n\tmovi v1.16b, #0\n\tmovi v2.16b, #0\n\tmovi v3.16b, #0\n\t"
                 "movi v4.16b, #0\n\tmovi v5.16b, #0\n\tmovi v6.16b, #0\n\tmovi v7.16b, #0\n\t"
                 "movi v8.16b, #0\n\tmovi v9.16b, #0\n\tmovi v10.16b, #0\n\tmovi v11.16b, #0\n\t"
                 "movi v12.16b, #0\n\tmovi v13.16b, #0\n\tmovi v14.16b, #0\n\tmovi v15.16b, #0\n\t"
                 "movi v16.16b, #0\n\tmovi v17.16b, #0\n\tmovi v18.16b, #0\n\tmovi v19.16b, #0\n\t"
                 "movi v20.16b, #0\n\tmovi v21.16b, #0\n\tmovi v22.16b, #0\n\tmovi v23.16b, #0\n\t"
                 "movi v24.16b, #0\n\tmovi v25.16b, #0\n\tmovi v26.16b, #0\n\tmovi v27.16b, #0\n\t"
                 "movi v28.16b, #0\n\tmovi v29.16b, #0\n\tmovi v30.16b, #0\n\tmovi v31.16b, #0"
                 :
                 :
                 : "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11", "v12", "v13", "v14", "v15",
                   "v16", "v17", "v18", "v19", "v20", "v21", "v22", "v23", "v24", "v25", "v26", "v27", "v28", "v29",
                   "v30", "v31");
}

const aes_engine aes_arm_engine{"armv8_crypto", arm_available, arm_encrypt, arm_decrypt};

#endif
