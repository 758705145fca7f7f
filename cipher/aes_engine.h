// SPDX-License-Identifier: MIT
// The engines behind aes::encrypt_blocks and aes::decrypt_blocks. Internal to
// the cipher and its tests: the program names an engine by its text only
// (aes_engine_name, aes_limit_engine).
#pragma once

#include "aes.h"

#include <cstddef>
#include <span>

struct aes_engine {
    using run = void (*)(const aes& cipher, const unsigned char* in, unsigned char* out, std::size_t blocks);

    const char* name;
    bool (*available)(); // whether this processor and its OS can run it
    run encrypt;
    run decrypt;
};

// The table-driven engine: aes::encrypt and aes::decrypt block after block.
extern const aes_engine aes_table_engine;

#if defined(__x86_64__)
// VAES on 256-bit registers with AVX2, and AES-NI in its VEX and its
// original encoding (aes_x86.cpp).
extern const aes_engine aes_vaes_engine;
extern const aes_engine aes_aesni_avx_engine;
extern const aes_engine aes_aesni_engine;
#endif

#if defined(__aarch64__)
// The ARMv8 Cryptography Extensions (aes_arm.cpp).
extern const aes_engine aes_arm_engine;
#endif

// The engines built for this architecture, fastest first; the last is the
// table engine, which runs everywhere.
std::span<const aes_engine* const> aes_engines();

// The first available engine, chosen once per process, or the one the
// process was limited to.
const aes_engine& aes_selected_engine();
