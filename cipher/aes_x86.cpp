// SPDX-License-Identifier: MIT
// The x86-64 engines: AES-NI on 128-bit registers (in its VEX encoding where
// AVX is there, in its original one elsewhere) and VAES on 256-bit registers
// of two blocks each. One instruction does one whole round (AESENC:
// ShiftRows, SubBytes, MixColumns, AddRoundKey; AESDEC: the inverse steps in
// the order of FIPS-197's equivalent inverse cipher), so nothing is looked up
// by a key or data byte, and timing does not depend on either.
//
// Only the functions marked with a target attribute use these instructions;
// the rest of the program runs on any x86-64, and each engine is offered only
// where CPUID says that the processor and the OS can run it.
#include "aes_engine.h"

#if defined(__x86_64__)

#include <cpuid.h>
#include <immintrin.h>

#include <cstdint>

namespace {

// --- What the processor and the OS offer (Intel SDM vol. 2, CPUID, XGETBV) ---

// CPUID leaf 1, ECX.
constexpr unsigned leaf1_ecx_aes = 1u << 25;
constexpr unsigned leaf1_ecx_osxsave = 1u << 27;
constexpr unsigned leaf1_ecx_avx = 1u << 28;
// CPUID leaf 7, subleaf 0.
constexpr unsigned leaf7_ebx_avx2 = 1u << 5;
constexpr unsigned leaf7_ebx_avx512f = 1u << 16;
constexpr unsigned leaf7_ecx_vaes = 1u << 9;
// XCR0: the OS saves the XMM (bit 1) and the upper YMM halves (bit 2), and
// for AVX-512 the mask registers and the upper halves and upper sixteen of
// the ZMM registers (bits 5 to 7).
constexpr unsigned xcr0_xmm_ymm = 0x6;
constexpr unsigned xcr0_zmm = 0xe0;

struct cpu_features {
    bool aes = false;
    bool avx = false;     // and the OS preserves the 256-bit registers
    bool vaes = false;    // VAES and AVX2 as well
    bool avx512f = false; // and the OS preserves the 512-bit registers
};

// XGETBV is only defined once CPUID has reported OSXSAVE.
unsigned xcr0_low() {
    unsigned eax = 0;
    unsigned edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return eax;
}

cpu_features detect() {
    cpu_features f;
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return f;
    }
    f.aes = (ecx & leaf1_ecx_aes) != 0;
    const unsigned xcr0 = (ecx & leaf1_ecx_osxsave) != 0 ? xcr0_low() : 0;
    f.avx = (ecx & leaf1_ecx_avx) != 0 && (xcr0 & xcr0_xmm_ymm) == xcr0_xmm_ymm;
    if (f.avx && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) {
        f.vaes = (ebx & leaf7_ebx_avx2) != 0 && (ecx & leaf7_ecx_vaes) != 0;
        f.avx512f = (ebx & leaf7_ebx_avx512f) != 0 && (xcr0 & xcr0_zmm) == xcr0_zmm;
    }
    return f;
}

// Read once as the program starts, so that no later use waits on a lock or
// calls out: clearing the registers must not before they are clear.
const cpu_features features = detect();

bool aesni_available() { return features.aes; }

bool aesni_avx_available() { return features.aes && features.avx; }

// The last block of an odd count runs on AES-NI's VEX form, so VAES needs both.
bool vaes_available() { return features.aes && features.vaes; }

// --- Round keys ---------------------------------------------------------------

// Round key r's sixteen bytes sit in memory in FIPS-197's order, since each
// schedule word holds its first byte lowest and x86 stores the lowest first.
[[gnu::target("sse2"), gnu::always_inline]] inline __m128i round_key(const std::uint32_t* schedule, unsigned r) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(schedule + 4 * r));
}

// Both directions run the same shape: k[0] first, k[1..Nr-1] in the middle
// rounds, k[Nr] last. Decryption takes dec_keys from round key Nr down.
template <bool Encrypt, unsigned Nr>
[[gnu::target("sse2"), gnu::always_inline]] inline void load_keys(const aes& cipher, __m128i (&k)[Nr + 1]) {
    for (unsigned r = 0; r <= Nr; ++r) {
        k[r] = Encrypt ? round_key(cipher.enc_keys, r) : round_key(cipher.dec_keys, Nr - r);
    }
}

// --- AES-NI: N blocks in N registers ------------------------------------------

// All N blocks are read before any result is written: with out <= in, a group
// never overwrites input that a later group has still to read.
template <bool Encrypt, unsigned Nr, unsigned N>
[[gnu::target("aes"), gnu::always_inline]] inline void aesni_group(const __m128i (&k)[Nr + 1], const unsigned char* in,
                                                                   unsigned char* out) {
    __m128i s[N];
#pragma GCC unroll 16
    for (unsigned i = 0; i < N; ++i) {
        s[i] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i)), k[0]);
    }
#pragma GCC unroll 14
    for (unsigned r = 1; r < Nr; ++r) {
#pragma GCC unroll 16
        for (unsigned i = 0; i < N; ++i) {
            s[i] = Encrypt ? _mm_aesenc_si128(s[i], k[r]) : _mm_aesdec_si128(s[i], k[r]);
        }
    }
#pragma GCC unroll 16
    for (unsigned i = 0; i < N; ++i) {
        s[i] = Encrypt ? _mm_aesenclast_si128(s[i], k[Nr]) : _mm_aesdeclast_si128(s[i], k[Nr]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), s[i]);
    }
}

// Width blocks per step, then the tail as eight, four, two and one. Eight in
// flight just cover the instruction's latency (four cycles, two issued per
// cycle); a few more leave slack for the loads and stores around them.
template <bool Encrypt, unsigned Nr, unsigned Width>
[[gnu::target("aes"), gnu::always_inline]] inline void aesni_run(const aes& cipher, const unsigned char* in,
                                                                 unsigned char* out, std::size_t blocks) {
    static_assert(Width >= 8 && Width < 16);
    __m128i k[Nr + 1];
    load_keys<Encrypt, Nr>(cipher, k);
    for (; blocks >= Width; blocks -= Width, in += Width * 16, out += Width * 16) {
        aesni_group<Encrypt, Nr, Width>(k, in, out);
    }
    if (Width > 8 && blocks >= 8) {
        aesni_group<Encrypt, Nr, 8>(k, in, out);
        blocks -= 8;
        in += 8 * 16;
        out += 8 * 16;
    }
    if (blocks & 4) {
        aesni_group<Encrypt, Nr, 4>(k, in, out);
        in += 4 * 16;
        out += 4 * 16;
    }
    if (blocks & 2) {
        aesni_group<Encrypt, Nr, 2>(k, in, out);
        in += 2 * 16;
        out += 2 * 16;
    }
    if (blocks & 1) {
        aesni_group<Encrypt, Nr, 1>(k, in, out);
    }
}

// The same code in its two encodings, each with the width that ran fastest
// here: ten blocks for the original two-operand forms, which need a register
// copy here and there; twelve for the VEX forms, where the OS preserves the
// AVX state, 4% faster than eight.
template <bool Encrypt, unsigned Nr>
[[gnu::target("aes")]] void aesni_run_sse(const aes& cipher, const unsigned char* in, unsigned char* out,
                                          std::size_t blocks) {
    aesni_run<Encrypt, Nr, 10>(cipher, in, out, blocks);
}

template <bool Encrypt, unsigned Nr>
[[gnu::target("aes,avx")]] void aesni_run_avx(const aes& cipher, const unsigned char* in, unsigned char* out,
                                              std::size_t blocks) {
    aesni_run<Encrypt, Nr, 12>(cipher, in, out, blocks);
}

// --- VAES: 2N blocks in N registers -------------------------------------------

template <bool Encrypt, unsigned Nr, unsigned N>
[[gnu::target("vaes,avx2,aes"), gnu::always_inline]] inline void
vaes_group(const __m256i (&k)[Nr + 1], const unsigned char* in, unsigned char* out) {
    __m256i s[N];
#pragma GCC unroll 16
    for (unsigned i = 0; i < N; ++i) {
        s[i] = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * i)), k[0]);
    }
#pragma GCC unroll 14
    for (unsigned r = 1; r < Nr; ++r) {
#pragma GCC unroll 16
        for (unsigned i = 0; i < N; ++i) {
            s[i] = Encrypt ? _mm256_aesenc_epi128(s[i], k[r]) : _mm256_aesdec_epi128(s[i], k[r]);
        }
    }
#pragma GCC unroll 16
    for (unsigned i = 0; i < N; ++i) {
        s[i] = Encrypt ? _mm256_aesenclast_epi128(s[i], k[Nr]) : _mm256_aesdeclast_epi128(s[i], k[Nr]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i), s[i]);
    }
}

// Sixteen blocks in eight registers per step; the tail of up to fifteen runs
// as eight, four and two on 256-bit registers and the last one on AES-NI.
template <bool Encrypt, unsigned Nr>
[[gnu::target("vaes,avx2,aes")]] void vaes_run(const aes& cipher, const unsigned char* in, unsigned char* out,
                                               std::size_t blocks) {
    __m128i k[Nr + 1];
    load_keys<Encrypt, Nr>(cipher, k);
    __m256i k2[Nr + 1];
    for (unsigned r = 0; r <= Nr; ++r) {
        k2[r] = _mm256_broadcastsi128_si256(k[r]);
    }
    for (; blocks >= 16; blocks -= 16, in += 16 * 16, out += 16 * 16) {
        vaes_group<Encrypt, Nr, 8>(k2, in, out);
    }
    if (blocks & 8) {
        vaes_group<Encrypt, Nr, 4>(k2, in, out);
        in += 8 * 16;
        out += 8 * 16;
    }
    if (blocks & 4) {
        vaes_group<Encrypt, Nr, 2>(k2, in, out);
        in += 4 * 16;
        out += 4 * 16;
    }
    if (blocks & 2) {
        vaes_group<Encrypt, Nr, 1>(k2, in, out);
        in += 2 * 16;
        out += 2 * 16;
    }
    if (blocks & 1) {
        aesni_group<Encrypt, Nr, 1>(k, in, out);
    }
}

// --- One entry per engine and direction: Nr fixed once per call -------------

template <bool Encrypt>
void aesni(const aes& cipher, const unsigned char* in, unsigned char* out, std::size_t blocks) {
    switch (cipher.Nk) {
    case 4:
        return aesni_run_sse<Encrypt, 10>(cipher, in, out, blocks);
    case 6:
        return aesni_run_sse<Encrypt, 12>(cipher, in, out, blocks);
    default:
        return aesni_run_sse<Encrypt, 14>(cipher, in, out, blocks);
    }
}

template <bool Encrypt>
void aesni_avx(const aes& cipher, const unsigned char* in, unsigned char* out, std::size_t blocks) {
    switch (cipher.Nk) {
    case 4:
        return aesni_run_avx<Encrypt, 10>(cipher, in, out, blocks);
    case 6:
        return aesni_run_avx<Encrypt, 12>(cipher, in, out, blocks);
    default:
        return aesni_run_avx<Encrypt, 14>(cipher, in, out, blocks);
    }
}

template <bool Encrypt>
void vaes(const aes& cipher, const unsigned char* in, unsigned char* out, std::size_t blocks) {
    switch (cipher.Nk) {
    case 4:
        return vaes_run<Encrypt, 10>(cipher, in, out, blocks);
    case 6:
        return vaes_run<Encrypt, 12>(cipher, in, out, blocks);
    default:
        return vaes_run<Encrypt, 14>(cipher, in, out, blocks);
    }
}

// --- Clearing the registers -----------------------------------------------------

[[gnu::target("sse2")]] void clear_sse_registers() {
    asm volatile("xorps %%xmm0, %%xmm0\n\txorps %%xmm1, %%xmm1\n\txorps %%xmm2, %%xmm2\n\t"
                 "xorps %%xmm3, %%xmm3\n\txorps %%xmm4, %%xmm4\n\txorps %%xmm5, %%xmm5\n\t"
                 "xorps %%xmm6, %%xmm6\n\txorps %%xmm7, %%xmm7\n\txorps %%xmm8, %%xmm8\n\t"
                 "xorps %%xmm9, %%xmm9\n\txorps %%xmm10, %%xmm10\n\txorps %%xmm11, %%xmm11\n\t"
                 "xorps %%xmm12, %%xmm12\n\txorps %%xmm13, %%xmm13\n\txorps %%xmm14, %%xmm14\n\t"
                 "xorps %%xmm15, %%xmm15"
                 :
                 :
                 : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
                   "xmm12", "xmm13", "xmm14", "xmm15");
}

// The whole 256 bits of registers 0 to 15.
[[gnu::target("avx")]] void clear_avx_registers() {
    asm volatile("vzeroall"
                 :
                 :
                 : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
                   "xmm12", "xmm13", "xmm14", "xmm15");
}

// Registers 16 to 31, which the C library's copies use on such processors.
[[gnu::target("avx512f")]] void clear_avx512_registers() {
    asm volatile("vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
                 "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
                 "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
                 "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
                 "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
                 "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
                 "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
                 "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31"
                 :
                 :
                 : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26",
                   "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}

} // namespace

// Nothing here calls out before the registers are clear: a first call
// through the dynamic linker would save them on the stack.
void aes_clear_vector_registers() {
    if (features.avx) {
        clear_avx_registers();
    } else {
        clear_sse_registers();
    }
    if (features.avx512f) {
        clear_avx512_registers();
    }
}

const aes_engine aes_vaes_engine{"vaes", vaes_available, vaes<true>, vaes<false>};
const aes_engine aes_aesni_avx_engine{"aesni_avx", aesni_avx_available, aesni_avx<true>, aesni_avx<false>};
const aes_engine aes_aesni_engine{"aesni", aesni_available, aesni<true>, aesni<false>};

#endif
