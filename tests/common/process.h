// SPDX-License-Identifier: MIT
// Runs programs as real child processes, with standard output and standard
// error captured apart.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

struct ProcessResult {
    int status; // the exit status, or -1 when the process was killed or timed out
    std::string out;
    std::string err;
    int signal = 0;           // the signal that ended the process, 0 when it exited
    bool core_dumped = false; // whether it left a core dump as it ended
};

class Process {
public:
    // Starts argv[0], found on PATH when it has no slash. A file size limit
    // other than RLIM_INFINITY is set in the child with SIGXFSZ ignored, so
    // that writes beyond it fail instead of killing the process. With an
    // `environment`, the child gets exactly those NAME=VALUE entries.
    explicit Process(const std::vector<std::string>& argv, rlim_t file_size_limit = RLIM_INFINITY,
                     const std::vector<std::string>* environment = nullptr);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }

    // Reads standard output until it holds `text` or ends; returns all read so far.
    std::string read_until(std::string_view text);

    // Reads both streams to their end and waits for the exit, for at most
    // `time_limit`: a child that takes longer is killed and reported with
    // status -1.
    ProcessResult finish(std::chrono::seconds time_limit = std::chrono::minutes(1));

private:
    bool read_some(int deadline_ms);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    ProcessResult result_{};
};

ProcessResult run(const std::vector<std::string>& argv, rlim_t file_size_limit = RLIM_INFINITY,
                  const std::vector<std::string>* environment = nullptr);
