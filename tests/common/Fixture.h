// SPDX-License-Identifier: MIT
#pragma once

// What the add-on's and the platform layer's tests share: a folder of their
// own, the stub ferncrypt and its record, and standard output captured.

#include "common/files.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace fixture {

// A scratch folder seen by its canonical path, so that paths built in it
// compare equal to the ones the layer resolves; removed at the end of the test.
class Folder {
public:
    Folder() : fPath(std::filesystem::canonical(fDir.path(""))) {}

    std::filesystem::path operator/(const std::string& name) const { return fPath / name; }
    const std::filesystem::path& path() const { return fPath; }

    std::filesystem::path write(const std::string& name, const std::string& content) const {
        write_file((fPath / name).string(), content);
        return fPath / name;
    }

private:
    ScratchDir fDir;
    std::filesystem::path fPath;
};

inline std::string read(const std::filesystem::path& file) { return read_file(file.string()); }

// The arguments the stub got on its last run, or nothing when it did not run.
inline std::optional<std::vector<std::string>> stub_arguments(const std::filesystem::path& log) {
    if (!std::filesystem::exists(log))
        return std::nullopt;
    std::vector<std::string> arguments;
    const std::string content = read(log);
    for (std::size_t start = 0; start < content.size();) {
        const std::size_t end = content.find('\0', start);
        arguments.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

// Where the stub that records into `log` puts the key it was handed.
inline std::filesystem::path stub_key_log(const std::filesystem::path& log) { return log.string() + "-key"; }

// The key the stub was handed on its last run, or nothing when it got none.
inline std::optional<std::string> stub_key(const std::filesystem::path& log) {
    if (!std::filesystem::exists(stub_key_log(log)))
        return std::nullopt;
    return read(stub_key_log(log));
}

// How many bytes the key's message held, as the stub read them: the same
// for every key, so that its length shows nowhere.
inline std::optional<std::size_t> stub_key_bytes(const std::filesystem::path& log) {
    const std::filesystem::path bytes = log.string() + "-key-bytes";
    if (!std::filesystem::exists(bytes))
        return std::nullopt;
    return std::stoul(read(bytes));
}

// The orders the stub ferncrypt follows on its next runs.
struct StubOrders {
    std::string output{};
    int status = 0;
    int signal = 0;
    int sleepMilliseconds = 0;
    std::filesystem::path ended{}; // made as the stub ends, when given
    int progressReports = 0;       // spread over the sleep
    // Once it has made the ended file, the stub goes on, its output and
    // descriptors closed, until this file exists.
    std::filesystem::path lingerUntil{};
    int ignoredSignal = 0;
};

// Makes the stub the only ferncrypt on the search path (none at all when
// `present` is false), recording into `log`.
inline void use_stub(const StubOrders& orders, const std::filesystem::path& log, bool present = true) {
    setenv("PATH", present ? FERNLOCK_STUB_DIR : "/nonexistent", 1);
    setenv("FERNCRYPT_STUB_LOG", log.c_str(), 1);
    setenv("FERNCRYPT_STUB_KEY", stub_key_log(log).c_str(), 1);
    setenv("FERNCRYPT_STUB_KEY_BYTES", (log.string() + "-key-bytes").c_str(), 1);
    setenv("FERNCRYPT_STUB_PROGRESS", std::to_string(orders.progressReports).c_str(), 1);
    setenv("FERNCRYPT_STUB_OUTPUT", orders.output.c_str(), 1);
    setenv("FERNCRYPT_STUB_STATUS", std::to_string(orders.status).c_str(), 1);
    setenv("FERNCRYPT_STUB_SIGNAL", std::to_string(orders.signal).c_str(), 1);
    setenv("FERNCRYPT_STUB_SLEEP", std::to_string(orders.sleepMilliseconds).c_str(), 1);
    setenv("FERNCRYPT_STUB_ENDED", orders.ended.c_str(), 1);
    setenv("FERNCRYPT_STUB_LINGER", orders.lingerUntil.c_str(), 1);
    setenv("FERNCRYPT_STUB_IGNORE", std::to_string(orders.ignoredSignal).c_str(), 1);
}

// Sends standard output (the descriptor, so children's output too) into a
// file while it lives.
class CapturedOutput {
public:
    explicit CapturedOutput(const std::filesystem::path& file) : fFile(file) {
        std::fflush(stdout);
        fSaved = dup(STDOUT_FILENO);
        std::FILE* capture = std::fopen(file.c_str(), "wb");
        dup2(fileno(capture), STDOUT_FILENO);
        std::fclose(capture);
    }
    ~CapturedOutput() { Release(); }

    std::string Release() {
        if (fSaved >= 0) {
            std::fflush(stdout);
            dup2(fSaved, STDOUT_FILENO);
            close(fSaved);
            fSaved = -1;
        }
        return read(fFile);
    }

private:
    std::filesystem::path fFile;
    int fSaved = -1;
};

} // namespace fixture
