// SPDX-License-Identifier: MIT
// What ferncrypt and the program that starts it exchange through descriptors
// instead of the command line: the key, and how far the run has got.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cli {

// The number N of an argument "<prefix>N", a descriptor number in decimal;
// -1 when `argument` does not start with `prefix`, -2 when what follows is
// no such number.
int descriptor_option(const char* argument, const char* prefix);

// Reads a key text from `fd` to the end of its input and puts its first
// `key_bytes` bytes into `key`, a shorter text filled up with zero bytes as
// the argument form fills it. One line feed that ends the input is not part
// of the text, so that `echo "$key"` gives the key that the argument "$key"
// gives. Everything read is wiped. False when reading fails.
bool read_key_text(int fd, unsigned char* key, std::size_t key_bytes);

// Tells a reader how far the transform has got, as lines "DONE TOTAL" of
// byte counts in decimal, at most one for each thousandth of the input and
// one at its end, never the same count twice: no more than a pipe holds, so
// that a reader that falls behind never holds the run up. Failed writes are
// not checked.
class progress_report {
public:
    // No report at all when `fd` is -1.
    progress_report(int fd, std::uint64_t total) : fd_(fd), total_(total) {}

    // `done` bytes of the input are transformed and written.
    void done(std::uint64_t done);

private:
    int fd_;
    std::uint64_t total_;
    std::uint64_t reported_done_ = 0;
    std::uint64_t reported_thousandths_ = 0;
    bool any_reported_ = false;
};

} // namespace cli
