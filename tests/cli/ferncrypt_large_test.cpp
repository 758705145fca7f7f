// SPDX-License-Identifier: MIT
// A file past 4 GiB is transformed whole: a 32-bit size would transform only
// its first few bytes and still report success.
#include "common/files.h"
#include "ferncrypt_run.h"
#include "openssl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Returns fewer bytes than asked for when the range runs past the end, and an empty string when
// the file cannot be opened, so a truncated output fails the comparison instead of matching on
// leftover zeros.
std::string read_at(const std::string& path, std::uint64_t offset, std::size_t size) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string data(size, '\0');
    in.read(data.data(), static_cast<std::streamsize>(size));
    data.resize(static_cast<std::size_t>(in.gcount()));
    return data;
}

void write_at(const std::string& path, std::uint64_t offset, const std::string& data) {
    // Opening with in as well as out keeps the existing content; out alone would truncate the
    // file. The file must already exist.
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

} // namespace

TEST(FerncryptLarge, FileOverFourGiBIsTransformedWhole) {
    const ScratchDir dir;
    const std::string in = dir.path("in");
    const std::string out = dir.path("out");
    const std::uint64_t four_gib = std::uint64_t{1} << 32;
    // Cut to 32 bits this size is 40. It is also two whole blocks and 8 bytes past 4 GiB, so the
    // output is rounded up to four_gib + 48.
    const std::uint64_t size = four_gib + 40;

    // Sparse: zero blocks, with marked blocks at the start, astride 4 GiB and at the end.
    write_file(in, "");
    std::filesystem::resize_file(in, size);
    const std::string first = pattern(16, 1);
    const std::string astride = pattern(32, 2);
    const std::string last = pattern(8, 3);
    write_at(in, 0, first);
    write_at(in, four_gib - 16, astride);
    write_at(in, size - 8, last);

    const ProcessResult result = Process(ferncrypt_argv({"-e256", "large", in, out})).finish(std::chrono::hours(1));
    ASSERT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, "Encrypting...Complete!\n");
    ASSERT_EQ(std::filesystem::file_size(out), four_gib + 48);

    // ECB encrypts each block independently of its position, so a slice on 16-byte boundaries can
    // be checked alone, without a reference for the whole file.
    const auto expect = [&](const std::string& plain) {
        return openssl_ecb(Direction::encrypt, 256, "large", zero_filled(plain));
    };
    EXPECT_EQ(read_at(out, 0, 16), expect(first));
    EXPECT_EQ(read_at(out, four_gib / 2, 16), expect(std::string(16, '\0')));
    EXPECT_EQ(read_at(out, four_gib - 16, 32), expect(astride));
    EXPECT_EQ(read_at(out, four_gib + 16, 16), expect(std::string(16, '\0')));
    // The last 8 input bytes start at four_gib + 32; zero_filled extends them to the full block
    // expected here.
    EXPECT_EQ(read_at(out, four_gib + 32, 16), expect(last));
}
