// SPDX-License-Identifier: MIT
#include "aes_engine.h"

#include <array>

namespace {

bool always() { return true; }

// The hardware engines hold round keys in registers, which spill to their
// stack frame; round key 0 of the encryption schedule is the key itself. Their
// frames are well within this.
constexpr std::size_t engine_frame_bytes = 4096;

void table_encrypt(const aes& cipher, const unsigned char* in, unsigned char* out, std::size_t blocks) {
    for (std::size_t i = 0; i < blocks; ++i) {
        cipher.encrypt(in + 16 * i, out + 16 * i);
    }
}

void table_decrypt(const aes& cipher, const unsigned char* in, unsigned char* out, std::size_t blocks) {
    for (std::size_t i = 0; i < blocks; ++i) {
        cipher.decrypt(in + 16 * i, out + 16 * i);
    }
}

// clang-format off
constexpr std::array engines{
#if defined(__x86_64__)
    &aes_vaes_engine,
    &aes_aesni_avx_engine,
    &aes_aesni_engine,
#endif
#if defined(__aarch64__)
    &aes_arm_engine,
#endif
    &aes_table_engine,
};
// clang-format on

const aes_engine& first_available() {
    for (const aes_engine* engine : engines) {
        if (engine->available()) {
            return *engine;
        }
    }
    return aes_table_engine;
}

// Set before any other thread exists, and read only after.
const aes_engine* limited_to = nullptr;

} // namespace

const aes_engine aes_table_engine{"table", always, table_encrypt, table_decrypt};

std::span<const aes_engine* const> aes_engines() { return engines; }

const aes_engine& aes_selected_engine() {
    if (limited_to != nullptr) {
        return *limited_to;
    }
    static const aes_engine& fastest = first_available();
    return fastest;
}

aes_engine_limit aes_limit_engine(std::string_view name) {
    for (const aes_engine* engine : engines) {
        if (name == engine->name) {
            if (!engine->available()) {
                return aes_engine_limit::not_available;
            }
            limited_to = engine;
            return aes_engine_limit::limited;
        }
    }
    for (const char* known : aes_engine_names) {
        if (name == known) {
            return aes_engine_limit::not_available;
        }
    }
    return aes_engine_limit::unknown;
}

const char* aes_engine_name() { return aes_selected_engine().name; }

#if !defined(__x86_64__) && !defined(__aarch64__)
// The table engine alone runs here, on general registers.
void aes_clear_vector_registers() {}
#endif

void aes::encrypt_blocks(const unsigned char* in, unsigned char* out, std::size_t blocks) const {
    aes_selected_engine().encrypt(*this, in, out, blocks);
    aes_clear_traces<engine_frame_bytes>();
}

void aes::decrypt_blocks(const unsigned char* in, unsigned char* out, std::size_t blocks) const {
    aes_selected_engine().decrypt(*this, in, out, blocks);
    aes_clear_traces<engine_frame_bytes>();
}
