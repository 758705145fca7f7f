// SPDX-License-Identifier: MIT
// Whether a file carries the record of an in-place run that did not end
// (SIGKILL, a crash, a power cut): what the window asks before the key is
// typed. Reading a record needs no key and changes nothing.
#pragma once

#include <optional>
#include <string>

namespace record {

struct interrupted_run {
    bool encrypting = true;   // the direction of the run that was interrupted
    unsigned long bits = 128; // its key size
    std::string record_path;  // where its record lies
};

// The interrupted run recorded for the file at `path` (links followed), or
// nullopt when there is none or the file cannot be looked at.
std::optional<interrupted_run> find_interrupted_run(const char* path);

} // namespace record
