// SPDX-License-Identifier: MIT
// What the published vectors do not reach: which words each call writes,
// how many key bytes it reads, and the block calls' freedom over buffers.
#include "cipher_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// Most tests here snapshot an object as hex, make a call, and compare again, or key two objects by
// different routes and expect the same words. patterned() supplies a known starting fill, while
// words_hex and object_hex take the snapshots. Objects that will run decrypt are keyed
// for_decrypt, which also prepares the encryption schedule, so one object can serve both
// operations. Each test seeds its own generator, so its data does not depend on which other tests
// ran before it.
constexpr aes::aes_key directions[] = {aes::for_encrypt, aes::for_decrypt};

// An object whose every byte is known, so that untouched words can be told.
aes patterned() {
    aes a;
    // The fill covers any padding as well as the members, so two patterned objects can be compared
    // byte for byte through object_hex.
    std::memset(&a, 0xa5, sizeof a);
    return a;
}

std::string object_hex(const aes& a) { return to_hex(reinterpret_cast<const unsigned char*>(&a), sizeof a); }

// Covers the half-open range from `from` up to but excluding `to`: 44 and 64 give the last 20
// words of a 64-word schedule.
std::string words_hex(const std::uint32_t* words, unsigned from, unsigned to) {
    std::string out;
    for (unsigned i = from; i < to; ++i) {
        out += word_hex(words[i]) + " ";
    }
    return out;
}

std::string name(unsigned bits, aes::aes_key dir) {
    return std::to_string(bits) + (dir == aes::for_encrypt ? " bits, for_encrypt" : " bits, for_decrypt");
}

TEST(CipherKey, SetsNkAndKeyDirOnEveryCall) {
    test_rng rng(1);
    // One object takes all twelve calls. The second pass adds the step from a 256-bit for_decrypt
    // key back to a 128-bit for_encrypt one.
    aes a = patterned();
    // Every size and direction after every other, so no call can lean on the last.
    for (int pass = 0; pass < 2; ++pass) {
        for (const unsigned bits : key_sizes) {
            for (const auto dir : directions) {
                const bytes key = random_bytes(rng, bits / 8);
                a.key(key.data(), bits, dir);
                // Nk counts 32-bit key words, so the three sizes give 4, 6 and 8.
                EXPECT_EQ(a.Nk, bits / 32) << name(bits, dir);
                EXPECT_EQ(a.key_dir, dir) << name(bits, dir);
            }
        }
    }
}

TEST(CipherKey, ForEncryptLeavesEveryDecKeysWordAsItWas) {
    test_rng rng(2);
    for (const unsigned earlier : key_sizes) {
        for (const unsigned bits : key_sizes) {
            SCOPED_TRACE(std::to_string(earlier) + "-bit schedule, re-keyed with " + std::to_string(bits) + " bits");
            aes a = patterned();
            a.key(random_bytes(rng, earlier / 8).data(), earlier, aes::for_decrypt);
            // Taken after the for_decrypt call, so the snapshot holds a real decryption schedule,
            // which the next keying must not disturb.
            const std::string before = words_hex(a.dec_keys, 0, 64);
            a.key(random_bytes(rng, bits / 8).data(), bits, aes::for_encrypt);
            EXPECT_EQ(words_hex(a.dec_keys, 0, 64), before);
        }
    }
    // The other starting state: an object never keyed for decryption, whose dec_keys still hold
    // only the fill pattern.
    aes fresh = patterned();
    const std::string untouched = words_hex(fresh.dec_keys, 0, 64);
    fresh.key(random_bytes(rng, 32).data(), 256, aes::for_encrypt);
    EXPECT_EQ(words_hex(fresh.dec_keys, 0, 64), untouched);
}

TEST(CipherKey, ShortKeysLeaveTheRestOfEncKeysUntouched) {
    test_rng rng(3);
    const struct {
        unsigned bits;
        // 128-bit keys need 11 round keys of 4 words, which is 44. 192-bit keys need 13, which is
        // 52, but the bound here is 54, so words 52 and 53 may change.
        unsigned words_written;
    } cases[] = {{128, 44}, {192, 54}};
    for (const auto& c : cases) {
        for (const auto dir : directions) {
            SCOPED_TRACE(name(c.bits, dir));
            aes a = patterned();
            const std::string tail = words_hex(a.enc_keys, c.words_written, 64);
            a.key(random_bytes(rng, c.bits / 8).data(), c.bits, dir);
            EXPECT_EQ(words_hex(a.enc_keys, c.words_written, 64), tail);
        }
    }
}

// In the equivalent inverse cipher of FIPS-197, the inverse column mix is applied to the middle
// round keys only, so the outer two stay equal. Using the same index on both sides also pins the
// storage order: dec_keys run in encryption order, not reversed.
TEST(CipherKey, DecKeysShareTheFirstAndLastRoundKeyWithEncKeys) {
    test_rng rng(4);
    for (const unsigned bits : key_sizes) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        const aes a = keyed(random_bytes(rng, bits / 8), aes::for_decrypt);
        // The round count is 10, 12 or 14, and is also the index of the last round key.
        const unsigned Nr = a.Nk + 6;
        EXPECT_EQ(round_key_hex(a.dec_keys, 0), round_key_hex(a.enc_keys, 0));
        EXPECT_EQ(round_key_hex(a.dec_keys, Nr), round_key_hex(a.enc_keys, Nr));
    }
}

TEST(CipherKey, RekeyingA256BitObjectWith128BitsEqualsAFreshObject) {
    test_rng rng(5);
    for (const auto dir : directions) {
        SCOPED_TRACE(name(128, dir));
        const bytes key = random_bytes(rng, 16);
        aes reused = keyed(random_bytes(rng, 32), aes::for_decrypt);
        reused.key(key.data(), 128, dir);
        const aes fresh = keyed(key, dir);
        EXPECT_EQ(reused.Nk, fresh.Nk);
        // Only the 44 words a 128-bit key uses are compared. Beyond them the reused object may
        // still hold words of its 256-bit schedule.
        EXPECT_EQ(words_hex(reused.enc_keys, 0, 44), words_hex(fresh.enc_keys, 0, 44));
        // Keying for_encrypt leaves dec_keys alone, so the reused object would still show its old
        // key's words there and the comparison would fail.
        if (dir == aes::for_decrypt) {
            EXPECT_EQ(words_hex(reused.dec_keys, 0, 44), words_hex(fresh.dec_keys, 0, 44));
        }
        const bytes block = random_bytes(rng, block_size);
        bytes from_reused(block_size);
        bytes from_fresh(block_size);
        // Encryption works after either direction, so this check needs no branch. It would also
        // catch a round count left over from the longer key.
        reused.encrypt(block.data(), from_reused.data());
        fresh.encrypt(block.data(), from_fresh.data());
        EXPECT_EQ(to_hex(from_reused), to_hex(from_fresh));
    }
}

// A heap block of exactly bits/8 bytes: the sanitizer build reports any read
// past it, and a copy followed by other bytes must give the same schedule.
TEST(CipherKey, ReadsExactlyBitsOver8KeyBytes) {
    test_rng rng(6);
    for (const unsigned bits : key_sizes) {
        for (const auto dir : directions) {
            SCOPED_TRACE(name(bits, dir));
            const bytes key = random_bytes(rng, bits / 8);
            const auto exact = std::make_unique<unsigned char[]>(key.size());
            std::memcpy(exact.get(), key.data(), key.size());
            bytes padded = key;
            // Eight more bytes take a 16-byte key to 24 and a 24-byte key to 32, so reading as far
            // as the next key size would pull in 0xff bytes and change the schedule.
            padded.resize(key.size() + 8, 0xff);

            // Both objects start from the same fill, so words that keying does not write match too
            // and the whole objects can be compared.
            aes from_exact = patterned();
            from_exact.key(exact.get(), bits, dir);
            aes from_padded = patterned();
            from_padded.key(padded.data(), bits, dir);
            EXPECT_EQ(object_hex(from_exact), object_hex(from_padded));
        }
    }
}

// Our own choice for sizes no caller passes: unkeyed, with no key byte read.
TEST(CipherKey, OtherSizesLeaveTheObjectUnkeyed) {
    // 127 and 129 sit on either side of a valid size, and 160 is a whole number of words but still
    // no accepted size.
    for (const unsigned long bits : {0ul, 64ul, 127ul, 129ul, 160ul, 512ul}) {
        for (const auto dir : directions) {
            SCOPED_TRACE(name(static_cast<unsigned>(bits), dir));
            aes a = patterned();
            const std::string schedules = words_hex(a.enc_keys, 0, 64) + words_hex(a.dec_keys, 0, 64);
            // The null pointer makes any read of key bytes crash the test.
            a.key(nullptr, bits, dir);
            // A zero Nk marks the object as unkeyed, although key_dir still records the requested
            // direction.
            EXPECT_EQ(a.Nk, 0u);
            EXPECT_EQ(a.key_dir, dir);
            EXPECT_EQ(words_hex(a.enc_keys, 0, 64) + words_hex(a.dec_keys, 0, 64), schedules);
        }
    }
}

struct operation {
    const char* name;
    aes::block_operation run;
};

// The order matters to CallsLeaveTheObjectUnchanged, which picks entries by index parity: even
// calls encrypt, odd calls decrypt.
constexpr operation operations[] = {{"encrypt", &aes::encrypt}, {"decrypt", &aes::decrypt}};

// Offsets of `in` and `out` inside one buffer: the same block, overlaps either
// way by whole words and by odd bytes, and odd addresses apart.
TEST(CipherBlock, SharedOverlappingAndOddBuffersGiveTheSameResult) {
    // Each pair must keep both 16-byte blocks inside the 64-byte buffer; the furthest, at offset
    // 40, ends at 56. With {0, 4} the output covers the input's last 12 bytes, so storing a result
    // before all input is read would spoil it.
    const struct {
        std::size_t in;
        std::size_t out;
    } placements[] = {{0, 0}, {0, 4}, {4, 0}, {0, 15}, {15, 0}, {0, 1}, {1, 0}, {3, 3}, {1, 17}, {33, 7}, {5, 40}};
    test_rng rng(7);
    for (const unsigned bits : key_sizes) {
        const aes a = keyed(random_bytes(rng, bits / 8), aes::for_decrypt);
        for (const auto& op : operations) {
            const bytes block = random_bytes(rng, block_size);
            // The reference result comes from two separate buffers, where no overlap can affect
            // it.
            bytes expected(block_size);
            (a.*op.run)(block.data(), expected.data());
            for (const auto& p : placements) {
                SCOPED_TRACE(std::to_string(bits) + "-bit " + op.name + ", in at " + std::to_string(p.in) +
                             ", out at " + std::to_string(p.out));
                // A fresh buffer for each placement, because an overlapping output overwrites part
                // of the input.
                auto buffer = std::make_unique<unsigned char[]>(64);
                std::memcpy(buffer.get() + p.in, block.data(), block_size);
                (a.*op.run)(buffer.get() + p.in, buffer.get() + p.out);
                EXPECT_EQ(to_hex(buffer.get() + p.out, block_size), to_hex(expected));
            }
        }
    }
}

TEST(CipherBlock, CallsLeaveTheObjectUnchanged) {
    test_rng rng(8);
    for (const unsigned bits : key_sizes) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        aes a = patterned();
        a.key(random_bytes(rng, bits / 8).data(), bits, aes::for_decrypt);
        const std::string before = object_hex(a);
        bytes block = random_bytes(rng, block_size);
        // Runs in place, each decrypt undoing the encrypt before it, so both operations get 500
        // calls on the one object.
        for (int i = 0; i < 1000; ++i) {
            (a.*operations[i % 2].run)(block.data(), block.data());
        }
        EXPECT_EQ(object_hex(a), before);
    }
}

TEST(CipherBlock, EncryptIsTheSameAfterEitherDirection) {
    test_rng rng(9);
    for (const unsigned bits : key_sizes) {
        for (int k = 0; k < 50; ++k) {
            const bytes key = random_bytes(rng, bits / 8);
            const bytes block = random_bytes(rng, block_size);
            const aes enc = keyed(key, aes::for_encrypt);
            // Keying for_decrypt must build the same encryption schedule as for_encrypt, or the
            // two ciphertexts below would differ.
            const aes both = keyed(key, aes::for_decrypt);
            bytes out_enc(block_size);
            bytes out_both(block_size);
            enc.encrypt(block.data(), out_enc.data());
            both.encrypt(block.data(), out_both.data());
            EXPECT_EQ(to_hex(out_enc), to_hex(out_both)) << bits << "-bit key " << to_hex(key);
        }
    }
}

TEST(CipherBlock, DecryptUndoesEncryptAndBack) {
    test_rng rng(10);
    for (const unsigned bits : key_sizes) {
        for (int k = 0; k < 50; ++k) {
            const bytes key = random_bytes(rng, bits / 8);
            const aes a = keyed(key, aes::for_decrypt);
            for (int b = 0; b < 20; ++b) {
                const bytes block = random_bytes(rng, block_size);
                bytes there(block_size);
                bytes back(block_size);
                a.encrypt(block.data(), there.data());
                a.decrypt(there.data(), back.data());
                EXPECT_EQ(to_hex(back), to_hex(block)) << bits << "-bit key " << to_hex(key) << ", encrypt first";
                // Decrypting a block that was never encrypted is valid, because AES under a fixed
                // key is a one-to-one map over all 16-byte blocks. This order therefore checks the
                // inverse from the other side.
                a.decrypt(block.data(), there.data());
                a.encrypt(there.data(), back.data());
                EXPECT_EQ(to_hex(back), to_hex(block)) << bits << "-bit key " << to_hex(key) << ", decrypt first";
            }
        }
    }
}

} // namespace
