// SPDX-License-Identifier: MIT
// FIPS-197's own examples: the key expansions of Appendix A, the cipher
// example of Appendix B and the example vectors of Appendix C, including the
// round keys that C prints for the equivalent inverse cipher.
#include "cipher_support.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace {

// Every word w[0..4*Nr+3] as FIPS-197 prints it, one round key per row.
struct expansion_case {
    // Goes into SCOPED_TRACE, so that a failure inside the loops names the published example it
    // belongs to.
    const char* source;
    const char* key;
    // Four words to a row, parted by spaces. Their order counts: flattened, the n-th word is
    // compared with enc_keys[n].
    std::vector<const char*> round_keys;
};

// One case for each key size, with 11, 13 and 15 rows for 16, 24 and 32 key bytes. The schedule
// starts with the key itself, so A.1's first row repeats its key, while A.2's key takes the first
// row and half of the second.
const expansion_case expansion_cases[] = {
    {"FIPS-197 Appendix A.1",
     "2b7e151628aed2a6abf7158809cf4f3c",
     {
         "2b7e1516 28aed2a6 abf71588 09cf4f3c",
         "a0fafe17 88542cb1 23a33939 2a6c7605",
         "f2c295f2 7a96b943 5935807a 7359f67f",
         "3d80477d 4716fe3e 1e237e44 6d7a883b",
         "ef44a541 a8525b7f b671253b db0bad00",
         "d4d1c6f8 7c839d87 caf2b8bc 11f915bc",
         "6d88a37a 110b3efd dbf98641 ca0093fd",
         "4e54f70e 5f5fc9f3 84a64fb2 4ea6dc4f",
         "ead27321 b58dbad2 312bf560 7f8d292f",
         "ac7766f3 19fadc21 28d12941 575c006e",
         "d014f9a8 c9ee2589 e13f0cc8 b6630ca6",
     }},
    {"FIPS-197 Appendix A.2",
     "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     {
         "8e73b0f7 da0e6452 c810f32b 809079e5",
         "62f8ead2 522c6b7b fe0c91f7 2402f5a5",
         "ec12068e 6c827f6b 0e7a95b9 5c56fec2",
         "4db7b4bd 69b54118 85a74796 e92538fd",
         "e75fad44 bb095386 485af057 21efb14f",
         "a448f6d9 4d6dce24 aa326360 113b30e6",
         "a25e7ed5 83b1cf9a 27f93943 6a94f767",
         "c0a69407 d19da4e1 ec1786eb 6fa64971",
         "485f7032 22cb8755 e26d1352 33f0b7b3",
         "40beeb28 2f18a259 6747d26b 458c553e",
         "a7e1466c 9411f1df 821f750a ad07d753",
         "ca400538 8fcc5006 282d166a bc3ce7b5",
         "e98ba06f 448c773c 8ecc7204 01002202",
     }},
    {"FIPS-197 Appendix A.3",
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     {
         "603deb10 15ca71be 2b73aef0 857d7781",
         "1f352c07 3b6108d7 2d9810a3 0914dff4",
         "9ba35411 8e6925af a51a8b5f 2067fcde",
         "a8b09c1a 93d194cd be49846e b75d5b9a",
         "d59aecb8 5bf3c917 fee94248 de8ebe96",
         "b5a9328a 2678a647 98312229 2f6c79b3",
         "812c81ad dadf48ba 24360af2 fab8b464",
         "98c5bfc9 bebd198e 268c3ba7 09e04214",
         "68007bac b2df3316 96e939e4 6c518d80",
         "c814e204 76a9fb8a 5025c02d 59c58239",
         "de136967 6ccc5a71 fa256395 9674ee15",
         "5886ca5d 2e2f31d7 7e0af1fa 27cf73c3",
         "749c47ab 18501dda e2757e4f 7401905a",
         "cafaaae3 e4d59b34 9adf6ace bd10190d",
         "fe4890d1 e6188d0b 046df344 706c631e",
     }},
};

// Flattens the rows in order, so word j of row r lands at index 4 * r + j: in A.1, 2a6c7605 is
// word 3 of row 1 and becomes w[7].
std::vector<std::string> words_of(const std::vector<const char*>& rows) {
    std::vector<std::string> words;
    for (const char* row : rows) {
        std::istringstream in(row);
        // Extraction skips the spaces and fails at the end of the row, which ends the loop without
        // pushing an empty word.
        for (std::string w; in >> w;) {
            words.push_back(w);
        }
    }
    return words;
}

TEST(Fips197, KeyExpansionMatchesEveryPrintedWord) {
    for (const auto& c : expansion_cases) {
        SCOPED_TRACE(c.source);
        const aes a = keyed(from_hex(c.key), aes::for_encrypt);
        const auto words = words_of(c.round_keys);
        // The loop below takes its bound from the table, so a table with rows left out would pass
        // with part of the schedule unchecked. For Nk = 4 this asks for 4 * 11 = 44 words, for Nk
        // = 8 for 60.
        ASSERT_EQ(words.size(), 4 * (a.Nk + 7));
        for (std::size_t i = 0; i < words.size(); ++i) {
            // Compared as text, so leading zeros and lower case matter, as in 01002202, the last
            // word of A.2. Each word is derived from earlier ones, so the lowest index reported is
            // the place to start looking.
            EXPECT_EQ(word_hex(a.enc_keys[i]), words[i]) << "w[" << i << "]";
        }
    }
}

// The example vectors: key 000102..., plaintext 00112233...; ik_sch[r] is the
// round key that the equivalent inverse cipher prints for its round r.
struct vector_case {
    const char* source;
    const char* key;
    const char* plaintext;
    const char* ciphertext;
    // Runs from the last round key of the schedule back to the first, which is why the final row
    // is the first 16 bytes of the key. The first and last rows are plain round keys; those
    // between have been through InvMixColumns.
    std::vector<const char*> ik_sch;
};

const vector_case example_vectors[] = {
    {"FIPS-197 Appendix C.1 (AES-128)",
     "000102030405060708090a0b0c0d0e0f",
     "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a",
     {
         "13111d7fe3944a17f307a78b4d2b30c5",
         "13aa29be9c8faff6f770f58000f7bf03",
         "1362a4638f2586486bff5a76f7874a83",
         "8d82fc749c47222be4dadc3e9c7810f5",
         "72e3098d11c5de5f789dfe1578a2cccb",
         "2ec410276326d7d26958204a003f32de",
         "a8a2f5044de2c7f50a7ef79869671294",
         "c7c6e391e54032f1479c306d6319e50c",
         "a0db02992286d160a2dc029c2485d561",
         "8c56dff0825dd3f9805ad3fc8659d7fd",
         "000102030405060708090a0b0c0d0e0f",
     }},
    {"FIPS-197 Appendix C.2 (AES-192)",
     "000102030405060708090a0b0c0d0e0f1011121314151617",
     "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191",
     {
         "a4970a331a78dc09c418c271e3a41d5d",
         "d6bebd0dc209ea494db073803e021bb9",
         "8fb999c973b26839c7f9d89d85c68c72",
         "f77d6ec1423f54ef5378317f14b75744",
         "1147659047cf663b9b0ece8dfc0bf1f0",
         "dcc1a8b667053f7dcc5c194ab5423a2e",
         "c6deb0ab791e2364a4055fbe568803ab",
         "dd1b7cdaf28d5c158a49ab1dbbc497cb",
         "78c4f708318d3cd69655b701bfc093cf",
         "60dcef10299524ce62dbef152f9620cf",
         "4b4ecbdb4d4dcfda5752d7c74949cbde",
         "1a1f181d1e1b1c194742c7d74949cbde",
         "000102030405060708090a0b0c0d0e0f",
     }},
    {"FIPS-197 Appendix C.3 (AES-256)",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff",
     "8ea2b7ca516745bfeafc49904b496089",
     {
         "24fc79ccbf0979e9371ac23c6d68de36",
         "34f1d1ffbfceaa2ffce9e25f2558016e",
         "5e1648eb384c350a7571b746dc80e684",
         "c8a305808b3f7bd043274870d9b1e331",
         "b5708e13665a7de14d3d824ca9f151c2",
         "74da7ba3439c7e50c81833a09a96ab41",
         "3ca69715d32af3f22b67ffade4ccd38e",
         "f85fc4f3374605f38b844df0528e98e1",
         "de69409aef8c64e7f84d0c5fcfab2c23",
         "aed55816cf19c100bcc24803d90ad511",
         "15c668bd31e5247d17c168b837e6207c",
         "7fd7850f61cc991673db890365c89d12",
         "2a2840c924234cc026244cc5202748c4",
         "1a1f181d1e1b1c191217101516131411",
         "000102030405060708090a0b0c0d0e0f",
     }},
};

// Checks the decryption schedule by itself, so that a wrong round key is reported by its round and
// not just as a wrong plaintext.
TEST(Fips197, DecKeysAreTheEquivalentInverseCipherRoundKeys) {
    for (const auto& v : example_vectors) {
        SCOPED_TRACE(v.source);
        const aes a = keyed(from_hex(v.key), aes::for_decrypt);
        // 10, 12 or 14 rounds for Nk = 4, 6 or 8.
        const unsigned Nr = a.Nk + 6;
        // Must stop the test on a mismatch, since the loop indexes ik_sch up to and including Nr.
        ASSERT_EQ(v.ik_sch.size(), Nr + 1);
        // The inverse cipher's round r runs on the schedule's round key Nr - r.
        for (unsigned r = 0; r <= Nr; ++r) {
            // dec_keys is expected in the order of the encryption schedule, not reversed. For
            // AES-128, r = 0 compares round key 10 with 13111d7f..., and r = 10 compares round key
            // 0 with the key itself.
            EXPECT_EQ(round_key_hex(a.dec_keys, Nr - r), v.ik_sch[r]) << "round[" << r << "].ik_sch";
        }
    }
}

struct block_case {
    const char* source;
    const char* key;
    const char* plaintext;
    const char* ciphertext;
};

// Joins Appendix B's example, which has no inverse round keys here, with the example vectors, so
// that both block tests run over the same four cases. The copied pointers refer to string literals
// and stay valid after the return.
std::vector<block_case> block_cases() {
    std::vector<block_case> cases = {
        {"FIPS-197 Appendix B", "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
         "3925841d02dc09fbdc118597196a0b32"},
    };
    for (const auto& v : example_vectors) {
        cases.push_back({v.source, v.key, v.plaintext, v.ciphertext});
    }
    return cases;
}

TEST(Fips197, EncryptGivesThePublishedCiphertext) {
    for (const auto& c : block_cases()) {
        // A key set up for decryption has to encrypt as well, so each case runs under both
        // directions and must give the same ciphertext.
        for (const auto dir : {aes::for_encrypt, aes::for_decrypt}) {
            SCOPED_TRACE(std::string(c.source) + (dir == aes::for_encrypt ? ", for_encrypt" : ", for_decrypt"));
            const aes a = keyed(from_hex(c.key), dir);
            const bytes in = from_hex(c.plaintext);
            // Sized beforehand, because encrypt gets a bare pointer and cannot make room itself.
            bytes out(block_size);
            a.encrypt(in.data(), out.data());
            EXPECT_EQ(to_hex(out), c.ciphertext);
        }
    }
}

// Starts from the published ciphertext and not from what encrypt returns, so an error made alike
// in both directions cannot cancel itself out. Only for_decrypt is used here.
TEST(Fips197, DecryptGivesThePlaintextBack) {
    for (const auto& c : block_cases()) {
        SCOPED_TRACE(c.source);
        const aes a = keyed(from_hex(c.key), aes::for_decrypt);
        const bytes in = from_hex(c.ciphertext);
        bytes out(block_size);
        a.decrypt(in.data(), out.data());
        EXPECT_EQ(to_hex(out), c.plaintext);
    }
}

} // namespace
