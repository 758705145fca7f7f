// SPDX-License-Identifier: MIT
// Runs the ferncrypt program that this build made (FERNCRYPT_PATH).
#pragma once

#include "common/files.h"
#include "common/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

inline const std::string ferncrypt_path = FERNCRYPT_PATH;

// The program reads, transforms and writes its files in chunks of 256 KiB.
inline constexpr std::size_t chunk_size = 256 * 1024;

// Where a run puts its result: a file not there yet, one that was, or the
// input itself.
enum class Output { missing, existing, in_place };

// A descriptor that the ferncrypt started next inherits: opened without
// close-on-exec, closed again when this goes.
class Inherited {
public:
    Inherited(const std::string& path, int flags) : fd_(open(path.c_str(), flags, 0600)) {}
    ~Inherited() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Inherited(const Inherited&) = delete;
    Inherited& operator=(const Inherited&) = delete;

    int fd() const { return fd_; }
    std::string option(const char* prefix) const { return prefix + std::to_string(fd_); }

private:
    int fd_;
};

inline std::vector<std::string> ferncrypt_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ferncrypt_path};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

inline ProcessResult ferncrypt(const std::vector<std::string>& args, rlim_t file_size_limit = RLIM_INFINITY) {
    return run(ferncrypt_argv(args), file_size_limit);
}

// This process's environment with `settings` (NAME=VALUE) in place of what
// it holds under those names.
inline std::vector<std::string> environment_with(const std::vector<std::string>& settings) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('=') + 1);
        bool replaced = false;
        for (const std::string& setting : settings) {
            replaced = replaced || setting.starts_with(name);
        }
        if (!replaced) {
            environment.push_back(text);
        }
    }
    environment.insert(environment.end(), settings.begin(), settings.end());
    return environment;
}

// `settings` with XDG_STATE_HOME set to a folder of `dir`'s: the records of
// the runs in place stay with the test that made them.
inline std::vector<std::string> with_state(const ScratchDir& dir, std::vector<std::string> settings = {}) {
    settings.push_back("XDG_STATE_HOME=" + dir.path("state"));
    return settings;
}

// Whether no run left a record in the state folder of `dir` (with_state).
inline bool no_record_left(const ScratchDir& dir) {
    std::error_code error;
    const std::filesystem::path runs = std::filesystem::path(dir.path("state")) / "fernlock" / "runs";
    return !std::filesystem::exists(runs, error) || std::filesystem::is_empty(runs, error);
}

// A run with `settings` in its environment: FERNCRYPT_THREADS, FERNCRYPT_ENGINE.
inline ProcessResult ferncrypt_with(const std::vector<std::string>& settings, const std::vector<std::string>& args) {
    const std::vector<std::string> environment = environment_with(settings);
    return run(ferncrypt_argv(args), RLIM_INFINITY, &environment);
}

// `settings` (NAME=VALUE) for the fault shim (fault_shim.cpp), with the shim
// itself preloaded; the sanitizers' run-time would refuse a library loaded
// ahead of it.
inline std::vector<std::string> with_fault_shim(std::vector<std::string> settings) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    settings.push_back("LD_PRELOAD=" FAULT_SHIM_PATH);
    settings.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
    return settings;
}

// A sparse input of 512 MiB unless told: long enough to work on that a run can be caught
// in the middle, and it costs no disk space. The run sets aside as much for
// its output while it lasts.
inline void make_large_input(const std::string& path, off_t size = off_t{1} << 29) {
    write_file(path, "");
    ASSERT_EQ(truncate(path.c_str(), size), 0);
}

// Stops the run right after its progress text, while it still works on a
// large input.
inline void stop_after_progress(Process& process, const std::string& progress = "Encrypting...") {
    ASSERT_EQ(process.read_until(progress), progress);
    ASSERT_EQ(kill(process.pid(), SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(process.pid(), &status, WUNTRACED), process.pid());
    ASSERT_TRUE(WIFSTOPPED(status)) << "the run ended before it could be stopped";
}

// Lets a stopped run go on for a moment, then stops it again.
inline void resume_briefly(Process& process) {
    ASSERT_EQ(kill(process.pid(), SIGCONT), 0);
    usleep(3000);
    ASSERT_EQ(kill(process.pid(), SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(process.pid(), &status, WUNTRACED), process.pid());
    ASSERT_TRUE(WIFSTOPPED(status)) << "the run ended before it could be stopped again";
}
