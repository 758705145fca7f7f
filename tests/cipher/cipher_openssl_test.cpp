// SPDX-License-Identifier: MIT
// libcrypto's AES-ECB as an independent oracle on many random keys and
// blocks, for every key size and both directions, and for every engine's
// whole runs.
#include "aes_engine.h"
#include "cipher_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

// Feeds identical keys, data and directions to the project's AES and to libcrypto's EVP interface,
// then compares both outputs as hex. libcrypto_ecb picks its cipher by key length through
// ecb_cipher and supplies the expected side of both tests. The first test holds the block-by-block
// ecb helper to it; the second holds each engine's multi-block call to it, over runs of 0 to 40
// blocks.
const EVP_CIPHER* ecb_cipher(std::size_t key_bytes) {
    switch (key_bytes) {
    case 16:
        return EVP_aes_128_ecb();
    case 24:
        return EVP_aes_192_ecb();
    case 32:
        return EVP_aes_256_ecb();
    default:
        throw std::invalid_argument("no AES key of " + std::to_string(key_bytes) + " bytes");
    }
}

bytes libcrypto_ecb(const bytes& key, const bytes& in, bool encrypt) {
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                              EVP_CIPHER_CTX_free);
    // The spare block leaves room for what a cipher update may write beyond its input, and keeps
    // the buffer non-empty for a run of zero blocks.
    bytes out(in.size() + block_size);
    int written = 0;
    int final_written = 0;
    // The null context test must come first, as the later calls use it. Padding is switched off
    // before any data goes in: left on, encryption would append a whole block and decryption would
    // try to strip padding from random bytes.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), ecb_cipher(key.size()), nullptr, key.data(), nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &written, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + written, &final_written) != 1) {
        throw std::runtime_error("libcrypto AES-ECB failed");
    }
    // Drops the spare block: 128 input bytes get a 144-byte buffer, which ends at 128.
    out.resize(static_cast<std::size_t>(written + final_written));
    return out;
}

TEST(CipherOpenssl, AgreesOnRandomKeysAndBlocks) {
    test_rng rng(11);
    for (const unsigned bits : key_sizes) {
        // The all-zero and all-one keys first: byte values at the edges.
        std::vector<bytes> keys = {bytes(bits / 8, 0x00), bytes(bits / 8, 0xff)};
        for (int k = 0; k < 300; ++k) {
            keys.push_back(random_bytes(rng, bits / 8));
        }
        for (const auto& key : keys) {
            const bytes blocks = random_bytes(rng, 8 * block_size);
            for (const bool encrypt : {true, false}) {
                EXPECT_EQ(to_hex(ecb(key, blocks, encrypt)), to_hex(libcrypto_ecb(key, blocks, encrypt)))
                    << (encrypt ? "encrypt" : "decrypt") << " under " << bits << "-bit key " << to_hex(key) << " of "
                    << to_hex(blocks);
            }
        }
    }
}

class EngineOpenssl : public testing::TestWithParam<const aes_engine*> {};

// Runs long enough for every tail after each interleave width.
TEST_P(EngineOpenssl, AgreesOnWholeRuns) {
    const aes_engine& engine = *GetParam();
    if (!engine.available()) {
        // Skips before any engine call, since running instructions the processor lacks would kill
        // the whole test program.
        GTEST_SKIP() << "this processor or its OS cannot run the " << engine.name << " engine";
    }
    test_rng rng(12);
    for (const unsigned bits : key_sizes) {
        for (std::size_t blocks = 0; blocks <= 40; ++blocks) {
            const bytes key = random_bytes(rng, bits / 8);
            const bytes in = random_bytes(rng, blocks * block_size);
            for (const bool encrypt : {true, false}) {
                const aes a = keyed(key, schedule_for(encrypt));
                bytes out(in.size());
                (encrypt ? engine.encrypt : engine.decrypt)(a, in.data(), out.data(), blocks);
                EXPECT_EQ(to_hex(out), to_hex(libcrypto_ecb(key, in, encrypt)))
                    << (encrypt ? "encrypt" : "decrypt") << " of " << blocks << " blocks under " << bits << "-bit key "
                    << to_hex(key);
            }
        }
    }
}

// The engine's name becomes the test's suffix, so it must be unique and made only of characters
// gtest accepts.
INSTANTIATE_TEST_SUITE_P(Every, EngineOpenssl, testing::ValuesIn(aes_engines()),
                         [](const testing::TestParamInfo<const aes_engine*>& info) { return info.param->name; });

} // namespace
