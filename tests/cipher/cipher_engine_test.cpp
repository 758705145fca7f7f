// SPDX-License-Identifier: MIT
// Every engine behind the whole-run operations, called by name, against the
// block operations: every count up to a few hundred blocks (so
// every tail of every interleave width), every key size, both directions,
// in place, overlapping and at odd addresses. Then the list itself: which
// engine the process picks, and that each is offered exactly where the
// processor says it can run.
#include "aes_engine.h"
#include "cipher_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t most_blocks = 300;
// Written around every output, so that a store past either end shows.
constexpr std::size_t guard = 64;
constexpr unsigned char guard_byte = 0xc3;

class Engine : public testing::TestWithParam<const aes_engine*> {
protected:
    void SetUp() override {
        if (!engine().available()) {
            GTEST_SKIP() << "this processor or its OS cannot run the " << engine().name << " engine";
        }
    }

    static const aes_engine& engine() { return *GetParam(); }

    static void run(const aes& a, bool encrypt, const unsigned char* in, unsigned char* out, std::size_t blocks) {
        (encrypt ? engine().encrypt : engine().decrypt)(a, in, out, blocks);
    }
};

std::string what(bool encrypt, unsigned bits, std::size_t blocks) {
    return std::string(encrypt ? "encrypt" : "decrypt") + ", " + std::to_string(bits) + "-bit key, " +
           std::to_string(blocks) + " blocks";
}

TEST_P(Engine, AgreesWithTheBlockOperationsOnEveryCount) {
    test_rng rng(21);
    for (const unsigned bits : key_sizes) {
        for (std::size_t blocks = 0; blocks <= most_blocks; ++blocks) {
            const bytes key = random_bytes(rng, bits / 8);
            const bytes in = random_bytes(rng, block_size * blocks);
            for (const bool encrypt : {true, false}) {
                SCOPED_TRACE(what(encrypt, bits, blocks) + ", key " + to_hex(key));
                const aes a = keyed(key, schedule_for(encrypt));
                bytes buffer(guard + in.size() + guard, guard_byte);
                run(a, encrypt, in.data(), buffer.data() + guard, blocks);

                const bytes out(buffer.begin() + guard, buffer.end() - guard);
                EXPECT_EQ(to_hex(out), to_hex(ecb(key, in, encrypt)));
                EXPECT_EQ(to_hex(buffer.data(), guard), to_hex(bytes(guard, guard_byte)));
                EXPECT_EQ(to_hex(buffer.data() + guard + in.size(), guard), to_hex(bytes(guard, guard_byte)));
            }
        }
    }
}

// Counts around each interleave width (10 and 12 for AES-NI, 16 for VAES),
// their tails of eight, and a long run.
constexpr std::size_t telling_counts[] = {1, 2, 3, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 21, 25, 31, 33, 255};

// The output `out_offset` bytes from where the input starts, in one buffer:
// 0 is in place; a negative offset puts the output before the input,
// overlapping it when the offset is smaller than the run; a large positive
// one puts it apart, after the input. Most starts are unaligned.
struct placement {
    std::size_t in_at; // bytes from an aligned start
    std::ptrdiff_t out_offset;
};

constexpr placement placements[] = {
    {0, 0},    {1, 0},    {7, 0},     {16, -16},     {17, -1},       {19, -5},
    {33, -17}, {48, -48}, {100, -99}, {4096, -4093}, {1, 4097 * 16}, {3, 5000 * 16 + 9},
};

// The placements count from the start of one of these.
struct alignas(64) cache_line {
    unsigned char b[64];
};

TEST_P(Engine, InPlaceOverlappingAndAtOddAddresses) {
    test_rng rng(22);
    std::vector<cache_line> storage(6000 * block_size / sizeof(cache_line) * 2);
    for (const unsigned bits : key_sizes) {
        const bytes key = random_bytes(rng, bits / 8);
        for (const std::size_t blocks : telling_counts) {
            const bytes in = random_bytes(rng, block_size * blocks);
            for (const bool encrypt : {true, false}) {
                const aes a = keyed(key, schedule_for(encrypt));
                const bytes expected = ecb(key, in, encrypt);
                for (const placement& p : placements) {
                    SCOPED_TRACE(what(encrypt, bits, blocks) + ", input at " + std::to_string(p.in_at) +
                                 ", output at " + std::to_string(p.out_offset) + " from it");
                    unsigned char* src = storage.front().b + p.in_at;
                    unsigned char* dst = src + p.out_offset;
                    std::memcpy(src, in.data(), in.size());
                    run(a, encrypt, src, dst, blocks);
                    EXPECT_EQ(to_hex(dst, in.size()), to_hex(expected));
                }
            }
        }
    }
}

std::string engine_name(const testing::TestParamInfo<const aes_engine*>& info) { return info.param->name; }

INSTANTIATE_TEST_SUITE_P(Every, Engine, testing::ValuesIn(aes_engines()), engine_name);

TEST(EngineList, EndsWithTheTableEngineAndPicksTheFirstAvailable) {
    const auto engines = aes_engines();
    ASSERT_FALSE(engines.empty());
    EXPECT_EQ(engines.back(), &aes_table_engine);
    const aes_engine* first = nullptr;
    for (const aes_engine* engine : engines) {
        if (engine->available()) {
            first = engine;
            break;
        }
    }
    EXPECT_EQ(&aes_selected_engine(), first);
    EXPECT_STREQ(aes_engine_name(), first->name);
}

TEST(EngineList, TheWholeRunOperationsMatchTheBlockOperations) {
    test_rng rng(23);
    for (const unsigned bits : key_sizes) {
        const bytes key = random_bytes(rng, bits / 8);
        const aes a = keyed(key, aes::for_decrypt);
        for (const std::size_t blocks : telling_counts) {
            const bytes in = random_bytes(rng, block_size * blocks);
            bytes out(in.size());
            a.encrypt_blocks(in.data(), out.data(), blocks);
            EXPECT_EQ(to_hex(out), to_hex(ecb(key, in, true))) << what(true, bits, blocks);
            a.decrypt_blocks(in.data(), out.data(), blocks);
            EXPECT_EQ(to_hex(out), to_hex(ecb(key, in, false))) << what(false, bits, blocks);
        }
    }
}

#if defined(__x86_64__)
// The kernel's flags come from CPUID too, but it drops the AVX family when it
// does not save the YMM registers: an independent reading of both checks.
std::set<std::string> cpu_flags() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::set<std::string> flags;
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            for (std::string flag; words >> flag;) {
                flags.insert(flag);
            }
            break;
        }
    }
    return flags;
}

TEST(EngineList, OffersEachX86EngineExactlyWhereTheProcessorHasIt) {
    const auto flags = cpu_flags();
    ASSERT_FALSE(flags.empty()) << "no flags line in /proc/cpuinfo";
    const bool aes_ni = flags.count("aes") != 0;
    const bool avx = flags.count("avx") != 0;
    EXPECT_EQ(aes_aesni_engine.available(), aes_ni);
    EXPECT_EQ(aes_aesni_avx_engine.available(), aes_ni && avx);
    EXPECT_EQ(aes_vaes_engine.available(), aes_ni && avx && flags.count("avx2") != 0 && flags.count("vaes") != 0);
    EXPECT_TRUE(aes_table_engine.available());
}

// Each 16-byte round key of the schedule, as it sits in memory.
std::vector<std::string> round_keys(const aes& a, bool encrypt) {
    const std::uint32_t* schedule = encrypt ? a.enc_keys : a.dec_keys;
    std::vector<std::string> keys;
    for (std::uint32_t r = 0; r <= a.Nk + 6; ++r) {
        keys.emplace_back(reinterpret_cast<const char*>(schedule + 4 * r), 16);
    }
    return keys;
}

std::size_t round_keys_in(const std::string& memory, const std::vector<std::string>& keys) {
    std::size_t found = 0;
    for (const std::string& key : keys) {
        for (auto at = memory.find(key); at != std::string::npos; at = memory.find(key, at + 1)) {
            ++found;
        }
    }
    return found;
}

[[gnu::noinline]] void run_blocks(const aes& a, bool encrypt, const unsigned char* in, unsigned char* out,
                                  std::size_t blocks) {
    (a.*(encrypt ? &aes::encrypt_blocks : &aes::decrypt_blocks))(in, out, blocks);
}

// Outside the stack, so that saving into them leaves nothing there.
alignas(16) unsigned char saved_registers[16 * 16];
unsigned char saved_stack[16 * 1024];

// xmm0 to xmm15 as they are when this is called.
[[gnu::noinline]] void save_vector_registers() {
    asm volatile("movdqu %%xmm0, 0(%0)\n\tmovdqu %%xmm1, 16(%0)\n\tmovdqu %%xmm2, 32(%0)\n\t"
                 "movdqu %%xmm3, 48(%0)\n\tmovdqu %%xmm4, 64(%0)\n\tmovdqu %%xmm5, 80(%0)\n\t"
                 "movdqu %%xmm6, 96(%0)\n\tmovdqu %%xmm7, 112(%0)\n\tmovdqu %%xmm8, 128(%0)\n\t"
                 "movdqu %%xmm9, 144(%0)\n\tmovdqu %%xmm10, 160(%0)\n\tmovdqu %%xmm11, 176(%0)\n\t"
                 "movdqu %%xmm12, 192(%0)\n\tmovdqu %%xmm13, 208(%0)\n\tmovdqu %%xmm14, 224(%0)\n\t"
                 "movdqu %%xmm15, 240(%0)"
                 :
                 : "r"(saved_registers)
                 : "memory");
}

// The stack below this frame, where run_blocks's callees had theirs, read
// from /proc/self/mem: only pread's own small frame lands there first, and
// pread has been called once before, so no call goes through the dynamic
// linker, which would save every register below.
[[gnu::noinline]] bool save_stack_below(int memory) {
    const auto below = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) - sizeof saved_stack;
    return pread(memory, saved_stack, sizeof saved_stack, static_cast<off_t>(below)) ==
           static_cast<ssize_t>(sizeof saved_stack);
}

std::string saved(const unsigned char* bytes, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(bytes), size);
}

// The engines hold round keys in registers and spill them to their frames;
// the first call of a library function after a run would save the registers
// on the stack. A run must leave neither behind.
TEST(EngineList, WholeRunsLeaveNoRoundKeyInRegistersOrOnTheStack) {
    const int memory = open("/proc/self/mem", O_RDONLY);
    ASSERT_GE(memory, 0);
    ASSERT_TRUE(save_stack_below(memory)) << "/proc/self/mem could not be read";
    test_rng rng(29);
    const bytes in = random_bytes(rng, 64 * block_size);
    bytes out(in.size());
    for (const unsigned bits : key_sizes) {
        for (const bool encrypt : {true, false}) {
            const aes a = keyed(random_bytes(rng, bits / 8), schedule_for(encrypt));
            // What key setup left is not the run's to clear.
            aes_clear_traces<sizeof saved_stack>();
            run_blocks(a, encrypt, in.data(), out.data(), 64);
            save_vector_registers();
            ASSERT_TRUE(save_stack_below(memory));
            const std::vector<std::string> keys = round_keys(a, encrypt);
            EXPECT_EQ(round_keys_in(saved(saved_registers, sizeof saved_registers), keys), 0u)
                << "in the registers: " << what(encrypt, bits, 64);
            EXPECT_EQ(round_keys_in(saved(saved_stack, sizeof saved_stack), keys), 0u)
                << "on the stack: " << what(encrypt, bits, 64);
        }
    }
    close(memory);
}
#endif

} // namespace
