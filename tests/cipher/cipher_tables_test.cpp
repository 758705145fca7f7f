// SPDX-License-Identifier: MIT
// The constant tables rebuilt from the definitions in FIPS-197 by the slowest
// obvious means, and compared entry by entry.
#include "cipher_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;

// Carry-less product of two polynomials over GF(2), then the remainder of a
// long division by x^8 + x^4 + x^3 + x + 1.
u8 gf_mul(u8 a, u8 b) {
    unsigned product = 0;
    for (int i = 0; i < 8; ++i) {
        if ((b >> i) & 1) {
            product ^= unsigned{a} << i;
        }
    }
    for (int degree = 14; degree >= 8; --degree) {
        if ((product >> degree) & 1) {
            product ^= 0x11bu << (degree - 8);
        }
    }
    return static_cast<u8>(product);
}

u8 gf_inverse_by_search(u8 a) {
    for (unsigned b = 1; b < 256; ++b) {
        if (gf_mul(a, static_cast<u8>(b)) == 1) {
            return static_cast<u8>(b);
        }
    }
    return 0; // FIPS-197 maps 00 to itself
}

int bit(u8 b, int i) { return (b >> (i % 8)) & 1; }

// FIPS-197 equation (5.1), bit by bit: b'_i = b_i ^ b_(i+4) ^ b_(i+5) ^ b_(i+6) ^ b_(i+7) ^ c_i.
u8 affine(u8 b) {
    const u8 c = 0x63;
    u8 out = 0;
    for (int i = 0; i < 8; ++i) {
        const int b_i = bit(b, i) ^ bit(b, i + 4) ^ bit(b, i + 5) ^ bit(b, i + 6) ^ bit(b, i + 7) ^ bit(c, i);
        out |= static_cast<u8>(b_i << i);
    }
    return out;
}

struct reference_boxes {
    std::array<u8, 256> s{};
    std::array<u8, 256> inv{};
};

reference_boxes build_boxes() {
    reference_boxes boxes;
    for (unsigned x = 0; x < 256; ++x) {
        boxes.s[x] = affine(gf_inverse_by_search(static_cast<u8>(x)));
    }
    for (unsigned y = 0; y < 256; ++y) {
        for (unsigned x = 0; x < 256; ++x) {
            if (boxes.s[x] == y) {
                boxes.inv[y] = static_cast<u8>(x);
            }
        }
    }
    return boxes;
}

const reference_boxes& boxes() {
    static const reference_boxes b = build_boxes();
    return b;
}

// The column {m0 m1 m2 m3}·v moved down k rows, packed with row 0 lowest.
u32 column(u8 v, std::array<u8, 4> m, unsigned k) {
    u32 w = 0;
    for (unsigned row = 0; row < 4; ++row) {
        w |= u32{gf_mul(m[row], v)} << (8 * ((row + k) % 4));
    }
    return w;
}

template <typename Table, typename Rule>
void expect_table(const char* name, const Table& actual, Rule expected) {
    int mismatches = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const u32 want = expected(i);
        if (actual[i] != want && ++mismatches <= 5) {
            ADD_FAILURE() << name << "[0x" << std::hex << i << "] is 0x" << u32{actual[i]} << ", expected 0x" << want;
        }
    }
    EXPECT_EQ(mismatches, 0) << name;
}

TEST(CipherTables, SBoxIsTheInverseFollowedByTheAffineMap) {
    expect_table("s_box", s_box, [](std::size_t x) { return boxes().s[x]; });
}

TEST(CipherTables, InverseSBoxUndoesTheSBox) {
    expect_table("inv_s_box", inv_s_box, [](std::size_t x) { return boxes().inv[x]; });
}

// Anchors the rebuild itself to the printed standard: the first row of
// FIPS-197 Figure 7 and of Figure 14.
TEST(CipherTables, ReferenceBoxesMatchTheFirstPrintedRows) {
    EXPECT_EQ(to_hex(boxes().s.data(), 16), "637c777bf26b6fc53001672bfed7ab76");
    EXPECT_EQ(to_hex(boxes().inv.data(), 16), "52096ad53036a538bf40a39e81f3d7fb");
}

TEST(CipherTables, RoundTablesHoldTheirColumns) {
    const std::array<u8, 4> mix = {0x02, 0x01, 0x01, 0x03};
    const std::array<u8, 4> inv_mix = {0x0e, 0x09, 0x0d, 0x0b};
    const std::array<u8, 4> none = {0x01, 0x00, 0x00, 0x00};
    const auto by_row = [](std::size_t i, const std::array<u8, 256>& box, std::array<u8, 4> m) {
        return column(box[i % 256], m, static_cast<unsigned>(i / 256));
    };
    expect_table("ft_tab", ft_tab, [&](std::size_t i) { return by_row(i, boxes().s, mix); });
    expect_table("fl_tab", fl_tab, [&](std::size_t i) { return by_row(i, boxes().s, none); });
    expect_table("it_tab", it_tab, [&](std::size_t i) { return by_row(i, boxes().inv, inv_mix); });
    expect_table("il_tab", il_tab, [&](std::size_t i) { return by_row(i, boxes().inv, none); });
}

TEST(CipherTables, RconHoldsThePowersOfX) {
    expect_table("rcon_tab", rcon_tab, [](std::size_t i) {
        u8 power = 1;
        for (std::size_t n = 0; n < i; ++n) {
            power = gf_mul(power, 0x02);
        }
        return u32{power};
    });
}

} // namespace
