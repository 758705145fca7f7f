// SPDX-License-Identifier: MIT
#include "aes.h"

#include <cstddef>

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;

// --- GF(2^8) with the FIPS-197 polynomial x^8 + x^4 + x^3 + x + 1 -----------

constexpr u8 xtime(u8 a) { return static_cast<u8>((a << 1) ^ ((a & 0x80) ? 0x1b : 0x00)); }

constexpr u8 mul(u8 a, u8 b) {
    u8 product = 0;
    for (; b != 0; b >>= 1, a = xtime(a)) {
        if (b & 1) {
            product ^= a;
        }
    }
    return product;
}

// a^254 is the multiplicative inverse of a, and maps 0 to 0 as FIPS-197 wants.
// Square-and-multiply keeps the build within clang's constexpr step limit.
constexpr u8 inverse(u8 a) {
    u8 result = 1;
    for (int bit = 7; bit >= 0; --bit) {
        result = mul(result, result);
        if ((254 >> bit) & 1) {
            result = mul(result, a);
        }
    }
    return result;
}

constexpr u8 rotl8(u8 b, int n) { return static_cast<u8>((b << n) | (b >> (8 - n))); }

// FIPS-197 5.1.1: the inverse followed by the affine transformation.
constexpr u8 sub_byte(u8 x) {
    const u8 b = inverse(x);
    return static_cast<u8>(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63);
}

// --- Words ------------------------------------------------------------------

constexpr u32 word(u8 b0, u8 b1, u8 b2, u8 b3) { return u32{b0} | u32{b1} << 8 | u32{b2} << 16 | u32{b3} << 24; }

constexpr u32 rotl(u32 w, int n) { return (w << n) | (w >> (32 - n)); }
constexpr u32 rotr(u32 w, int n) { return (w >> n) | (w << (32 - n)); }

constexpr u8 byte(u32 w, int k) { return static_cast<u8>(w >> (8 * k)); }

// Byte k of w as an index into sub-table k of a round table, computed in
// std::size_t so that the sub-table's offset folds into the lookup's address.
constexpr std::size_t entry(u32 w, int k) {
    return 256 * static_cast<std::size_t>(k) + ((std::size_t{w} >> (8 * k)) & 0xff);
}

// --- Table construction -----------------------------------------------------

constexpr std::array<u8, 256> make_s_box() {
    std::array<u8, 256> s{};
    for (int x = 0; x < 256; ++x) {
        s[x] = sub_byte(static_cast<u8>(x));
    }
    return s;
}

constexpr std::array<u8, 256> invert(const std::array<u8, 256>& s) {
    std::array<u8, 256> inv{};
    for (int x = 0; x < 256; ++x) {
        inv[s[x]] = static_cast<u8>(x);
    }
    return inv;
}

// Sub-table k is sub-table 0 rotated left by 8k bits: the same column of
// products, moved down k rows.
template <typename Column>
constexpr std::array<u32, 1024> make_round_table(Column column) {
    std::array<u32, 1024> t{};
    for (int x = 0; x < 256; ++x) {
        const u32 w = column(static_cast<u8>(x));
        for (int k = 0; k < 4; ++k) {
            t[256 * k + x] = k == 0 ? w : rotl(w, 8 * k);
        }
    }
    return t;
}

constexpr std::array<u32, 32> make_rcon() {
    std::array<u32, 32> r{};
    u8 x = 1;
    for (auto& entry : r) {
        entry = x;
        x = xtime(x);
    }
    return r;
}

} // namespace

constexpr std::array<std::uint8_t, 256> s_box = make_s_box();
constexpr std::array<std::uint8_t, 256> inv_s_box = invert(s_box);

constexpr std::array<std::uint32_t, 1024> ft_tab = make_round_table([](u8 x) {
    const u8 s = s_box[x];
    return word(mul(s, 2), s, s, mul(s, 3));
});
constexpr std::array<std::uint32_t, 1024> fl_tab = make_round_table([](u8 x) { return word(s_box[x], 0, 0, 0); });
constexpr std::array<std::uint32_t, 1024> it_tab = make_round_table([](u8 x) {
    const u8 s = inv_s_box[x];
    return word(mul(s, 0x0e), mul(s, 0x09), mul(s, 0x0d), mul(s, 0x0b));
});
constexpr std::array<std::uint32_t, 1024> il_tab = make_round_table([](u8 x) { return word(inv_s_box[x], 0, 0, 0); });
constexpr std::array<std::uint32_t, 32> rcon_tab = make_rcon();

// Known entries of FIPS-197 Figures 7 and 14 and of the round tables.
static_assert(s_box[0x00] == 0x63 && s_box[0x01] == 0x7c && s_box[0x53] == 0xed && s_box[0xff] == 0x16);
static_assert(inv_s_box[0x00] == 0x52 && inv_s_box[0x63] == 0x00 && inv_s_box[0xff] == 0x7d);
static_assert(ft_tab[0x000] == 0xa56363c6 && ft_tab[0x100] == 0x6363c6a5);
static_assert(it_tab[0x000] == 0x50a7f451);
static_assert(fl_tab[0x101] == 0x00007c00 && il_tab[0x000] == 0x00000052);
static_assert(rcon_tab[8] == 0x1b && rcon_tab[9] == 0x36 && rcon_tab[31] == 0x72);

namespace {

u32 load_word(const unsigned char* p) { return word(p[0], p[1], p[2], p[3]); }

void store_word(u32 w, unsigned char* p) {
    p[0] = byte(w, 0);
    p[1] = byte(w, 1);
    p[2] = byte(w, 2);
    p[3] = byte(w, 3);
}

u32 sub_word(u32 w) { return fl_tab[entry(w, 0)] ^ fl_tab[entry(w, 1)] ^ fl_tab[entry(w, 2)] ^ fl_tab[entry(w, 3)]; }

// FIPS-197 RotWord: [a0 a1 a2 a3] -> [a1 a2 a3 a0], a right rotation here.
u32 rot_word(u32 w) { return rotr(w, 8); }

// 02 times each byte of a packed word; no carry crosses a byte boundary.
constexpr u32 double_bytes(u32 v) { return ((v & 0x7f7f7f7f) << 1) ^ (((v & 0x80808080) >> 7) * 0x1b); }

static_assert(double_bytes(0x80808080) == 0x1b1b1b1b);

constexpr u32 inv_mix_column(u32 w) {
    const u32 w2 = double_bytes(w);
    const u32 w4 = double_bytes(w2);
    const u32 w8 = double_bytes(w4);
    const u32 w9 = w8 ^ w;
    const u32 wb = w9 ^ w2;
    const u32 wd = w9 ^ w4;
    const u32 we = w2 ^ w4 ^ w8;
    return we ^ rotr(wb, 8) ^ rotl(wd, 16) ^ rotl(w9, 8);
}

// FIPS-197 5.1.3 example column: InvMixColumns(8e 4d a1 bc) = db 13 53 45.
static_assert(inv_mix_column(word(0x8e, 0x4d, 0xa1, 0xbc)) == word(0xdb, 0x13, 0x53, 0x45));
static_assert(inv_mix_column(0x5a5a5a5a) == 0x5a5a5a5a);

// One round over the state s0..s3: four lookups per output column, sub-table k
// indexed by byte k of the column that ShiftRows (InvShiftRows) brings to row k.
[[gnu::always_inline]] inline void forward_round(const std::array<u32, 1024>& t, const u32* rk, u32& s0, u32& s1,
                                                 u32& s2, u32& s3) {
    const u32 t0 = t[entry(s0, 0)] ^ t[entry(s1, 1)] ^ t[entry(s2, 2)] ^ t[entry(s3, 3)] ^ rk[0];
    const u32 t1 = t[entry(s1, 0)] ^ t[entry(s2, 1)] ^ t[entry(s3, 2)] ^ t[entry(s0, 3)] ^ rk[1];
    const u32 t2 = t[entry(s2, 0)] ^ t[entry(s3, 1)] ^ t[entry(s0, 2)] ^ t[entry(s1, 3)] ^ rk[2];
    const u32 t3 = t[entry(s3, 0)] ^ t[entry(s0, 1)] ^ t[entry(s1, 2)] ^ t[entry(s2, 3)] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
}

[[gnu::always_inline]] inline void inverse_round(const std::array<u32, 1024>& t, const u32* rk, u32& s0, u32& s1,
                                                 u32& s2, u32& s3) {
    const u32 t0 = t[entry(s0, 0)] ^ t[entry(s3, 1)] ^ t[entry(s2, 2)] ^ t[entry(s1, 3)] ^ rk[0];
    const u32 t1 = t[entry(s1, 0)] ^ t[entry(s0, 1)] ^ t[entry(s3, 2)] ^ t[entry(s2, 3)] ^ rk[1];
    const u32 t2 = t[entry(s2, 0)] ^ t[entry(s1, 1)] ^ t[entry(s0, 2)] ^ t[entry(s3, 3)] ^ rk[2];
    const u32 t3 = t[entry(s3, 0)] ^ t[entry(s2, 1)] ^ t[entry(s1, 2)] ^ t[entry(s0, 3)] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
}

} // namespace

void aes::key(const unsigned char* key, unsigned long bits, aes_key dir) {
    key_dir = dir;
    if (bits != 128 && bits != 192 && bits != 256) {
        Nk = 0;
        return;
    }
    Nk = static_cast<u32>((bits + 31) / 32);
    for (u32 i = 0; i < Nk; ++i) {
        enc_keys[i] = load_word(key + 4 * i);
    }

    // Each pass reads one group of Nk words at w and writes the next group.
    u32* w = enc_keys;
    switch (Nk) {
    case 4:
        for (int c = 0; c < 10; ++c, w += 4) {
            w[4] = w[0] ^ sub_word(rot_word(w[3])) ^ rcon_tab[c];
            w[5] = w[1] ^ w[4];
            w[6] = w[2] ^ w[5];
            w[7] = w[3] ^ w[6];
        }
        break;
    case 6:
        for (int c = 0; c < 8; ++c, w += 6) {
            w[6] = w[0] ^ sub_word(rot_word(w[5])) ^ rcon_tab[c];
            w[7] = w[1] ^ w[6];
            w[8] = w[2] ^ w[7];
            w[9] = w[3] ^ w[8];
            w[10] = w[4] ^ w[9];
            w[11] = w[5] ^ w[10];
        }
        break;
    case 8:
        for (int c = 0; c < 7; ++c, w += 8) {
            w[8] = w[0] ^ sub_word(rot_word(w[7])) ^ rcon_tab[c];
            w[9] = w[1] ^ w[8];
            w[10] = w[2] ^ w[9];
            w[11] = w[3] ^ w[10];
            w[12] = w[4] ^ sub_word(w[11]);
            w[13] = w[5] ^ w[12];
            w[14] = w[6] ^ w[13];
            w[15] = w[7] ^ w[14];
        }
        break;
    }

    if (dir == for_encrypt) {
        return;
    }

    // The equivalent inverse cipher runs the same round structure as
    // encryption once the middle round keys have gone through InvMixColumns.
    const u32 last = 4 * (Nk + 6);
    for (u32 i = 0; i < 4; ++i) {
        dec_keys[i] = enc_keys[i];
        dec_keys[last + i] = enc_keys[last + i];
    }
    for (u32 i = 4; i < last; ++i) {
        dec_keys[i] = inv_mix_column(enc_keys[i]);
    }
}

void aes::encrypt(const unsigned char* in, unsigned char* out) const {
    // Round key 0.
    u32 s0 = load_word(in) ^ enc_keys[0];
    u32 s1 = load_word(in + 4) ^ enc_keys[1];
    u32 s2 = load_word(in + 8) ^ enc_keys[2];
    u32 s3 = load_word(in + 12) ^ enc_keys[3];
    const u32* rk = enc_keys + 4;

    // The two extra rounds of a 256-bit key, then the two extra rounds that
    // 192- and 256-bit keys share.
    if (Nk > 6) {
        forward_round(ft_tab, rk, s0, s1, s2, s3);
        forward_round(ft_tab, rk + 4, s0, s1, s2, s3);
        rk += 8;
    }
    if (Nk > 4) {
        forward_round(ft_tab, rk, s0, s1, s2, s3);
        forward_round(ft_tab, rk + 4, s0, s1, s2, s3);
        rk += 8;
    }

    // The ten rounds of every key size; the last has no MixColumns.
    forward_round(ft_tab, rk, s0, s1, s2, s3);
    forward_round(ft_tab, rk + 4, s0, s1, s2, s3);
    forward_round(ft_tab, rk + 8, s0, s1, s2, s3);
    forward_round(ft_tab, rk + 12, s0, s1, s2, s3);
    forward_round(ft_tab, rk + 16, s0, s1, s2, s3);
    forward_round(ft_tab, rk + 20, s0, s1, s2, s3);
    forward_round(ft_tab, rk + 24, s0, s1, s2, s3);
    forward_round(ft_tab, rk + 28, s0, s1, s2, s3);
    forward_round(ft_tab, rk + 32, s0, s1, s2, s3);
    forward_round(fl_tab, rk + 36, s0, s1, s2, s3);

    store_word(s0, out);
    store_word(s1, out + 4);
    store_word(s2, out + 8);
    store_word(s3, out + 12);
}

void aes::decrypt(const unsigned char* in, unsigned char* out) const {
    // Round key Nr, the last of the schedule.
    const u32* rk = dec_keys + 4 * (Nk + 6);
    u32 s0 = load_word(in) ^ rk[0];
    u32 s1 = load_word(in + 4) ^ rk[1];
    u32 s2 = load_word(in + 8) ^ rk[2];
    u32 s3 = load_word(in + 12) ^ rk[3];

    // The extra rounds of the longer keys, walking down the schedule.
    if (Nk > 6) {
        inverse_round(it_tab, rk - 4, s0, s1, s2, s3);
        inverse_round(it_tab, rk - 8, s0, s1, s2, s3);
        rk -= 8;
    }
    if (Nk > 4) {
        inverse_round(it_tab, rk - 4, s0, s1, s2, s3);
        inverse_round(it_tab, rk - 8, s0, s1, s2, s3);
        rk -= 8;
    }

    // The ten rounds of every key size, ending on round key 0.
    inverse_round(it_tab, rk - 4, s0, s1, s2, s3);
    inverse_round(it_tab, rk - 8, s0, s1, s2, s3);
    inverse_round(it_tab, rk - 12, s0, s1, s2, s3);
    inverse_round(it_tab, rk - 16, s0, s1, s2, s3);
    inverse_round(it_tab, rk - 20, s0, s1, s2, s3);
    inverse_round(it_tab, rk - 24, s0, s1, s2, s3);
    inverse_round(it_tab, rk - 28, s0, s1, s2, s3);
    inverse_round(it_tab, rk - 32, s0, s1, s2, s3);
    inverse_round(it_tab, rk - 36, s0, s1, s2, s3);
    inverse_round(il_tab, rk - 40, s0, s1, s2, s3);

    store_word(s0, out);
    store_word(s1, out + 4);
    store_word(s2, out + 8);
    store_word(s3, out + 12);
}
