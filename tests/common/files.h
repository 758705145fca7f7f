// SPDX-License-Identifier: MIT
// Scratch files for the tests: a private folder per test and whole-file I/O.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // The path of `name` inside the folder.
    std::string path(const std::string& name) const;

private:
    std::filesystem::path root_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);

// `size` bytes that differ from block to block and from seed to seed, so that
// a block read from the wrong place shows.
std::string pattern(std::size_t size, unsigned seed = 1);

// `data` followed by zero bytes up to the next multiple of 16.
std::string zero_filled(std::string data);

// Binds a Unix socket at `path`, which leaves a socket file there; returns
// the socket's descriptor.
int bind_unix_socket(const std::string& path);
