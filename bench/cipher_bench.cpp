// SPDX-License-Identifier: MIT
// Bytes per second of the cipher beside libcrypto's AES-ECB:
//   ours/<dir>/<bits>            aes::encrypt or aes::decrypt, one call per block
//                                as the block operations are used one by one
//   libcrypto/<dir>/<bits>       EVP_CipherUpdate, one call per 16-byte block
//   libcrypto_bulk/<dir>/<bits>  EVP_CipherUpdate, one call for the whole 4 KiB
//   run/<engine>/<dir>/<bits>    one engine's whole-run operation, one call
//                                over 64 KiB, for every engine this processor
//                                can run
//   libcrypto_run/<dir>/<bits>   EVP_CipherUpdate, one call over the same 64 KiB
#include "aes.h"
#include "aes_engine.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::size_t block_size = 16;
constexpr std::size_t buffer_size = 4096;
constexpr std::size_t run_size = 64 * 1024;

struct material {
    std::vector<unsigned char> key;
    std::vector<unsigned char> in;
    std::vector<unsigned char> out;
};

material make_material(unsigned bits, std::size_t size) {
    std::mt19937 rng(bits);
    std::uniform_int_distribution<int> byte(0, 255);
    material m{std::vector<unsigned char>(bits / 8), std::vector<unsigned char>(size),
               std::vector<unsigned char>(size)};
    for (auto& b : m.key) {
        b = static_cast<unsigned char>(byte(rng));
    }
    for (auto& b : m.in) {
        b = static_cast<unsigned char>(byte(rng));
    }
    return m;
}

void report(benchmark::State& state, std::size_t size) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["blocks"] = static_cast<double>(size / block_size);
}

// Other processes only ever add time, so the fastest repetition is the
// cleanest figure on a shared machine.
double fastest(const std::vector<double>& times) { return *std::min_element(times.begin(), times.end()); }

// Chosen once through a member pointer, as ferncrypt's main does.
void ours(benchmark::State& state, unsigned bits, bool encrypt) {
    material m = make_material(bits, buffer_size);
    aes a;
    a.key(m.key.data(), bits, encrypt ? aes::for_encrypt : aes::for_decrypt);
    const aes::block_operation run = encrypt ? &aes::encrypt : &aes::decrypt;
    for (auto _ : state) {
        for (std::size_t i = 0; i < buffer_size; i += block_size) {
            (a.*run)(m.in.data() + i, m.out.data() + i);
        }
        benchmark::DoNotOptimize(m.out.data());
        benchmark::ClobberMemory();
    }
    report(state, buffer_size);
}

// The whole buffer in one call on the engine itself, set beside libcrypto's one
// call over as much; encrypt_blocks adds a wipe of registers and stack after
// each call, a few hundred nanoseconds per chunk of ferncrypt's.
void engine_run(benchmark::State& state, const aes_engine* engine, unsigned bits, bool encrypt) {
    material m = make_material(bits, run_size);
    aes a;
    a.key(m.key.data(), bits, encrypt ? aes::for_encrypt : aes::for_decrypt);
    const aes_engine::run run = encrypt ? engine->encrypt : engine->decrypt;
    for (auto _ : state) {
        run(a, m.in.data(), m.out.data(), run_size / block_size);
        benchmark::DoNotOptimize(m.out.data());
        benchmark::ClobberMemory();
    }
    report(state, run_size);
}

const EVP_CIPHER* ecb_cipher(unsigned bits) {
    switch (bits) {
    case 128:
        return EVP_aes_128_ecb();
    case 192:
        return EVP_aes_192_ecb();
    case 256:
        return EVP_aes_256_ecb();
    default:
        return nullptr; // fails the set-up below
    }
}

// bytes_per_call bytes per EVP_CipherUpdate over a buffer of `size` bytes.
void libcrypto(benchmark::State& state, unsigned bits, bool encrypt, std::size_t size, std::size_t bytes_per_call) {
    material m = make_material(bits, size);
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                              EVP_CIPHER_CTX_free);
    if (!ctx || EVP_CipherInit_ex(ctx.get(), ecb_cipher(bits), nullptr, m.key.data(), nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        state.SkipWithError("libcrypto could not set up AES-ECB");
        return;
    }
    const int chunk = static_cast<int>(bytes_per_call);
    // One call checked before timing, so that a failing call is not timed.
    int checked = 0;
    if (EVP_CipherUpdate(ctx.get(), m.out.data(), &checked, m.in.data(), chunk) != 1 || checked != chunk) {
        state.SkipWithError("libcrypto's AES-ECB failed");
        return;
    }
    for (auto _ : state) {
        for (std::size_t i = 0; i < size; i += bytes_per_call) {
            int written = 0;
            EVP_CipherUpdate(ctx.get(), m.out.data() + i, &written, m.in.data() + i, chunk);
        }
        benchmark::DoNotOptimize(m.out.data());
        benchmark::ClobberMemory();
    }
    report(state, size);
}

void register_all() {
    for (const bool encrypt : {true, false}) {
        const std::string dir = encrypt ? "encrypt/" : "decrypt/";
        for (const unsigned bits : {128u, 192u, 256u}) {
            const std::string suffix = dir + std::to_string(bits);
            benchmark::RegisterBenchmark(("ours/" + suffix).c_str(), ours, bits, encrypt)
                ->ComputeStatistics("min", fastest);
            benchmark::RegisterBenchmark(("libcrypto/" + suffix).c_str(), libcrypto, bits, encrypt, buffer_size,
                                         block_size)
                ->ComputeStatistics("min", fastest);
            benchmark::RegisterBenchmark(("libcrypto_bulk/" + suffix).c_str(), libcrypto, bits, encrypt, buffer_size,
                                         buffer_size)
                ->ComputeStatistics("min", fastest);
            for (const aes_engine* engine : aes_engines()) {
                if (engine->available()) {
                    benchmark::RegisterBenchmark(("run/" + std::string(engine->name) + "/" + suffix).c_str(),
                                                 engine_run, engine, bits, encrypt)
                        ->ComputeStatistics("min", fastest);
                }
            }
            benchmark::RegisterBenchmark(("libcrypto_run/" + suffix).c_str(), libcrypto, bits, encrypt, run_size,
                                         run_size)
                ->ComputeStatistics("min", fastest);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
