// SPDX-License-Identifier: MIT
// One run of ferncrypt over its files, apart from the command line: main
// parses the arguments, calls run_files() and hands its result to report().
#pragma once

#include "channel_lines.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace cli {

enum class direction { encrypt, decrypt };

// Read, transformed and written as a whole. Large enough that the system
// calls cost little, small enough to stay in the processor's cache; 256 KiB
// measured fastest.
inline constexpr std::size_t chunk_size = 256 * 1024;
inline constexpr std::size_t block_size = 16;
static_assert(chunk_size % block_size == 0, "only the last chunk may end in a partial block");

struct byte_range {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t end() const { return offset + length; }
};

struct run_request {
    direction dir = direction::encrypt;
    unsigned long bits = 128;
    unsigned char* key = nullptr; // bits / 8 bytes; wiped by the run before its first write
    const char* input = nullptr;
    const char* output = nullptr;
    int progress_fd = -1; // where to report how far the run has got; -1 for nowhere
};

// How a run ended. Whatever it changed is put back by the time it returns,
// unless `ending` says otherwise.
struct run_result {
    const char* failure = nullptr; // a message of texts.h; nullptr when none
    std::string detail;            // what to do about it, on the same line; may be empty
    bool show_usage = false;       // a file could not be opened: the arguments are at fault
    bool progress_shown = false;
    const char* notice = nullptr; // a line printed before the progress text, or nullptr
    int signal = 0;               // the ending signal taken; 0 when none was
    run_ending ending = run_ending::unchanged;
    byte_range in_doubt; // the bytes that may still be changed, when `ending` is in_doubt
};

// Holds the ending signals back for the rest of the process (see signals.h),
// so a signal after the run is never taken: a run that returns without one is
// complete.
run_result run_files(const run_request& request);

// Prints what the result calls for (the usage text first for a failure that
// asks for it), writes the end line to `progress_fd` unless it is -1, and
// returns the exit status, or ends the process by the signal that stopped
// the run.
int report(const run_result& result, const char* usage_text, int progress_fd);

} // namespace cli
