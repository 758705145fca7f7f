// SPDX-License-Identifier: MIT
// One run of ferncrypt over its files, apart from the command line: main
// parses the arguments, calls run_files() and hands its result to report().
#pragma once

#include "written_ranges.h"

#include <cstddef>

namespace cli {

enum class direction { encrypt, decrypt };

// Read, transformed and written as a whole. Large enough that the system
// calls cost little, small enough to stay in the processor's cache; 256 KiB
// measured fastest.
inline constexpr std::size_t chunk_size = 256 * 1024;
inline constexpr std::size_t block_size = 16;
static_assert(chunk_size % block_size == 0, "only the last chunk may end in a partial block");

struct run_request {
    direction dir = direction::encrypt;
    unsigned long bits = 128;
    unsigned char* key = nullptr; // bits / 8 bytes; wiped by the run before its first write
    const char* input = nullptr;
    const char* output = nullptr;
    int progress_fd = -1; // where to report how far the run has got; -1 for nowhere
};

// How a run ended. Whatever it changed is put back by the time it returns,
// unless restore_failed says otherwise.
struct run_result {
    const char* failure = nullptr; // a message of texts.h; nullptr when none
    bool show_usage = false;       // a file could not be opened: the arguments are at fault
    bool progress_shown = false;
    int signal = 0; // the ending signal taken; 0 when none was
    bool restore_failed = false;
    byte_range in_doubt; // the bytes that may still be changed when the restore failed
};

// Holds the ending signals back for the rest of the process (see signals.h),
// so a signal after the run is never taken: a run that returns without one is
// complete.
run_result run_files(const run_request& request);

// Prints what the result calls for (the usage text first for a failure that
// asks for it) and returns the exit status, or ends the process by the signal
// that stopped the run.
int report(const run_result& result, const char* usage_text);

} // namespace cli
