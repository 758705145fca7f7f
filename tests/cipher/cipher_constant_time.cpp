// SPDX-License-Identifier: MIT
// Runs the whole-run operations under valgrind's memcheck with the round keys
// and the data marked undefined. memcheck then reports every branch and every
// memory address that depends on them: any timing that a key or a data byte
// can steer.
//
//   cipher_constant_time hardware     every engine on AES instructions that
//                                     valgrind's processor offers, the one
//                                     this process picks among them, must
//                                     draw no report
//   cipher_constant_time table        the table engine must draw some, which
//                                     shows that the check can fail
//
// Exits 0 when memcheck's error counts meet the expectation, 1 when they do
// not or when not run under valgrind, and 77 (skipped) when the processor
// offers no engine but the table engine.
#include "aes_engine.h"

#include <valgrind/memcheck.h>

#include <cstdio>
#include <string_view>

namespace {

constexpr std::size_t most_blocks = 40; // past every interleave width and tail
constexpr unsigned key_sizes[] = {128, 192, 256};

// Every key size, both directions, every count up to most_blocks, into a
// separate output and in place.
void run_everything(const aes_engine& engine) {
    static unsigned char in[16 * most_blocks];
    static unsigned char out[16 * most_blocks];
    unsigned char key[32];
    for (std::size_t i = 0; i < sizeof key; ++i) {
        key[i] = static_cast<unsigned char>(37 * i + 11);
    }
    for (const unsigned bits : key_sizes) {
        aes cipher{};
        cipher.key(key, bits, aes::for_decrypt);
        VALGRIND_MAKE_MEM_UNDEFINED(cipher.enc_keys, sizeof cipher.enc_keys);
        VALGRIND_MAKE_MEM_UNDEFINED(cipher.dec_keys, sizeof cipher.dec_keys);
        for (std::size_t blocks = 0; blocks <= most_blocks; ++blocks) {
            VALGRIND_MAKE_MEM_UNDEFINED(in, sizeof in);
            engine.encrypt(cipher, in, out, blocks);
            engine.decrypt(cipher, out, out, blocks);
            engine.encrypt(cipher, out, out, blocks);
            engine.decrypt(cipher, out, in, blocks);
        }
        // The results may be read again; only how they were computed counts.
        VALGRIND_MAKE_MEM_DEFINED(in, sizeof in);
        VALGRIND_MAKE_MEM_DEFINED(out, sizeof out);
    }
}

// memcheck's reports while `engine` runs everything.
unsigned long reports_for(const aes_engine& engine) {
    const unsigned long before = VALGRIND_COUNT_ERRORS;
    run_everything(engine);
    const unsigned long reports = VALGRIND_COUNT_ERRORS - before;
    std::printf("%s engine: memcheck reported %lu uses of secret-dependent values\n", engine.name, reports);
    return reports;
}

int usage() {
    std::fputs("usage: cipher_constant_time hardware|table (under valgrind)\n", stderr);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        return usage();
    }
    const std::string_view which = argv[1];
    if (which != "hardware" && which != "table") {
        return usage();
    }
    if (RUNNING_ON_VALGRIND == 0) {
        std::fputs("cipher_constant_time: run me under valgrind --tool=memcheck\n", stderr);
        return 1;
    }
    if (which == "table") {
        return reports_for(aes_table_engine) > 0 ? 0 : 1;
    }

    if (&aes_selected_engine() == &aes_table_engine) {
        std::puts("skipped: this processor, as valgrind presents it, offers no engine on AES instructions");
        return 77;
    }
    std::printf("selected: %s\n", aes_selected_engine().name);
    bool clean = true;
    for (const aes_engine* engine : aes_engines()) {
        if (engine != &aes_table_engine && engine->available()) {
            clean = reports_for(*engine) == 0 && clean;
        }
    }
    return clean ? 0 : 1;
}
