// SPDX-License-Identifier: MIT
#include "openssl.h"

#include "common/files.h"
#include "common/process.h"

#include <cstdio>
#include <stdexcept>

namespace {

// Cuts or zero-pads the text to exactly bits / 8 bytes, then writes two hex digits per byte. With
// 128 bits, "ab" gives 6162 followed by 28 zeros.
std::string key_hex(int bits, const std::string& key_text) {
    std::string key = key_text;
    key.resize(static_cast<std::size_t>(bits / 8), '\0');
    std::string hex;
    for (const char c : key) {
        char pair[3];
        // Without the cast, a byte such as 0x80 could sign-extend to ffffff80, of which pair would
        // keep only ff.
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
        hex += pair;
    }
    return hex;
}

} // namespace

std::string openssl_ecb(Direction direction, int bits, const std::string& key_text, const std::string& data) {
    const ScratchDir dir;
    write_file(dir.path("in"), data);
    std::vector<std::string> argv = {"openssl",      "enc",          "-aes-" + std::to_string(bits) + "-ecb",
                                     "-nopad",       "-K",           key_hex(bits, key_text),
                                     "-in",          dir.path("in"), "-out",
                                     dir.path("out")};
    // openssl enc encrypts unless told otherwise, so only decryption needs a flag.
    if (direction == Direction::decrypt) {
        argv.push_back("-d");
    }
    const ProcessResult result = run(argv);
    // A run that was killed or timed out has status -1 and ends here too.
    if (result.status != 0) {
        throw std::runtime_error("openssl enc failed: " + result.err);
    }
    return read_file(dir.path("out"));
}
