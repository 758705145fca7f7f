// SPDX-License-Identifier: MIT
#include "common/files.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>

// mkdtemp replaces the six X's in place, so the path is built in a local string and kept in root_
// only once the folder exists. If this throws, the destructor does not run.
ScratchDir::ScratchDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "fernlock-test-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) {
        throw std::runtime_error("cannot make a scratch folder in " + templ);
    }
    root_ = templ;
}

ScratchDir::~ScratchDir() {
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::string ScratchDir::path(const std::string& name) const { return (root_ / name).string(); }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Flushing now brings a failed write to light while it can still be thrown; the stream's
    // destructor would swallow it.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string pattern(std::size_t size, unsigned seed) {
    std::string data(size, '\0');
    // Seed 0 still gives a nonzero state, which xorshift needs: from zero it would only yield
    // zeros.
    std::uint32_t state = 2463534242u ^ seed;
    for (char& byte : data) {
        // xorshift32: cheap and deterministic.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state >> 24);
    }
    return data;
}

std::string zero_filled(std::string data) {
    // Rounds up to whole blocks: 17 bytes become 32, while 16 and 0 stay as they are.
    data.resize((data.size() + 15) / 16 * 16, '\0');
    return data;
}

// The caller owns the descriptor and closes it. The socket is bound but not listening.
int bind_unix_socket(const std::string& path) {
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (sock < 0 || bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot bind a socket at " + path);
    }
    return sock;
}
