// SPDX-License-Identifier: MIT
// Reading a run's progress lines as they come, for the tests that act at a
// moment of the run.
#pragma once

#include "channel_lines.h"

#include <cstdint>
#include <string>
#include <unistd.h>

// Reads progress lines from `fd` until one says that at least `least` bytes
// are done; that count, or 0 once the lines end first.
inline std::uint64_t wait_for_progress(int fd, std::uint64_t least) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1) {
        if (c != '\n') {
            line += c;
            continue;
        }
        if (const auto progress = cli::parse_progress_line(line); progress && progress->done >= least) {
            return progress->done;
        }
        line.clear();
    }
    return 0;
}
