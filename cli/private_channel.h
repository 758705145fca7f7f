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
// gives. Everything read is wiped. On a terminal the key is not echoed as it
// is typed; the terminal is set back before this returns. False when reading
// fails or gives no key at all (nothing, or a line feed alone): an empty pipe
// or a mistyped variable would encrypt under the all-zero key.
bool read_key_text(int fd, unsigned char* key, std::size_t key_bytes);

// The descriptor to write progress to in place of `fd`: a pipe or a terminal
// opened anew without blocking (the flag would be shared with whoever else
// holds `fd`), otherwise `fd` itself.
int progress_descriptor(int fd);

// Writes what `fd` takes at once and drops the rest: a socket is sent to
// without waiting, and any other descriptor that would block is not written.
// A reader that does not read never holds up the run, nor the signals that
// it takes between chunks.
void write_at_once(int fd, const char* bytes, std::size_t count);

// Tells a reader how far the transform has got, as lines "DONE TOTAL" of
// byte counts in decimal, at most one for each thousandth of the input and
// one at its end, never the same count twice. A line the descriptor cannot
// take at once is dropped (write_at_once). Failed writes are not checked.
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
