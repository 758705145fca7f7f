// SPDX-License-Identifier: MIT
// OpenSSL's command-line AES as the independent oracle for ferncrypt's output.
#pragma once

#include <string>

enum class Direction { encrypt, decrypt };

// `data` (a multiple of 16 bytes) through `openssl enc -aes-<bits>-ecb -nopad`
// under the key made of `key_text`'s first bits/8 bytes, zero-filled when it
// is shorter.
std::string openssl_ecb(Direction direction, int bits, const std::string& key_text, const std::string& data);
