// SPDX-License-Identifier: MIT
// The bytes ferncrypt writes, against OpenSSL's AES on the zero-filled input
// under the zero-filled key text, and what it does to files in place.
#include "common/files.h"
#include "ferncrypt_run.h"
#include "openssl.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <utility>
#include <vector>

namespace {

struct OptionRow {
    const char* text;
    Direction direction;
    int bits;
};

void PrintTo(const OptionRow& row, std::ostream* os) { *os << row.text; }

// clang-format off
const OptionRow option_rows[] = {
    {"-d", Direction::decrypt, 128},   {"--decrypt", Direction::decrypt, 128}, {"-d16", Direction::decrypt, 128},
    {"-d128", Direction::decrypt, 128}, {"-d24", Direction::decrypt, 192},     {"-d192", Direction::decrypt, 192},
    {"-d32", Direction::decrypt, 256},  {"-d256", Direction::decrypt, 256},    {"-e32", Direction::encrypt, 256},
    {"-e256", Direction::encrypt, 256}, {"-e24", Direction::encrypt, 192},     {"-e192", Direction::encrypt, 192},
    {"-e", Direction::encrypt, 128},    {"--encrypt", Direction::encrypt, 128}, {"-e16", Direction::encrypt, 128},
    {"-e128", Direction::encrypt, 128},
};
// clang-format on

// Printable, no two neighbours alike, never a NUL (it could not pass in argv).
std::string key_text(std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text += static_cast<char>('!' + (i * 7) % 94);
    }
    return text;
}

const std::string& progress(Direction direction) {
    static const std::string encrypting = "Encrypting...Complete!\n";
    static const std::string decrypting = "Decrypting...Complete!\n";
    return direction == Direction::encrypt ? encrypting : decrypting;
}

// Runs ferncrypt and expects the plain success of a transform.
void expect_success(const std::string& option, const std::string& key, const std::string& in, const std::string& out,
                    Direction direction) {
    const ProcessResult result = ferncrypt({option, key, in, out});
    ASSERT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, progress(direction));
    EXPECT_EQ(result.err, "");
}

std::string option_name(const testing::TestParamInfo<OptionRow>& info) {
    std::string name;
    for (const char c : std::string(info.param.text)) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            name += c;
        }
    }
    return name;
}

} // namespace

class EveryOption : public testing::TestWithParam<OptionRow> {};

// Key texts shorter than, as long as and longer than each key size; the
// 83-byte input has a partial last block in both directions.
TEST_P(EveryOption, MatchesOpenSsl) {
    const OptionRow& row = GetParam();
    const ScratchDir dir;
    const std::string input = pattern(83);
    write_file(dir.path("in"), input);
    for (const std::size_t length : {0, 1, 15, 16, 17, 23, 24, 25, 31, 32, 33, 100}) {
        const std::string key = key_text(length);
        const std::string out = dir.path("out" + std::to_string(length));
        expect_success(row.text, key, dir.path("in"), out, row.direction);
        EXPECT_EQ(read_file(out), openssl_ecb(row.direction, row.bits, key, zero_filled(input)))
            << "key text of " << length << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Ferncrypt, EveryOption, testing::ValuesIn(option_rows), option_name);

TEST(Ferncrypt, EquivalentOptionsGiveIdenticalOutput) {
    const ScratchDir dir;
    write_file(dir.path("in"), pattern(100));
    const std::string key = key_text(40);
    std::map<std::pair<Direction, int>, std::string> first_output;
    for (const OptionRow& row : option_rows) {
        // A path of its own, so that a run that wrote nothing cannot pass.
        const std::string out = dir.path(std::string("out") + row.text);
        expect_success(row.text, key, dir.path("in"), out, row.direction);
        const std::string output = read_file(out);
        const auto [known, inserted] = first_output.emplace(std::pair(row.direction, row.bits), output);
        EXPECT_TRUE(inserted || known->second == output) << row.text;
    }
    EXPECT_EQ(first_output.size(), 6u);
}

class InputLength : public testing::TestWithParam<std::tuple<std::size_t, Direction>> {};

// The output is the input's length rounded up to whole blocks, nothing added
// to a multiple of 16, and is the same whatever the buffers' edges; the same
// holds for decryption, which zero-fills the same way.
TEST_P(InputLength, GivesWholeZeroFilledBlocks) {
    const auto [length, direction] = GetParam();
    const ScratchDir dir;
    const std::string input = pattern(length, static_cast<unsigned>(length));
    write_file(dir.path("in"), input);
    expect_success(direction == Direction::encrypt ? "-e128" : "-d128", "layout", dir.path("in"), dir.path("out"),
                   direction);
    const std::string output = read_file(dir.path("out"));
    EXPECT_EQ(output.size(), (length + 15) / 16 * 16);
    EXPECT_EQ(output, openssl_ecb(direction, 128, "layout", zero_filled(input)));
}

// Sizes around the program's chunk and its multiples meet every way a chunk
// can end.
INSTANTIATE_TEST_SUITE_P(Ferncrypt, InputLength,
                         testing::Combine(testing::Values(0, 1, 15, 16, 17, 31, 32, 33, 65536 - 1, 65536, 65536 + 17,
                                                          3 * 65536 + 5, chunk_size - 1, chunk_size, chunk_size + 1,
                                                          chunk_size + 17, 2 * chunk_size + 33),
                                          testing::Values(Direction::encrypt, Direction::decrypt)));

class InPlaceLength : public testing::TestWithParam<std::tuple<std::size_t, Direction>> {};

// In place, the chunks' edges are where a result written too early would be
// read back as input.
TEST_P(InPlaceLength, MatchesOpenSsl) {
    const auto [length, direction] = GetParam();
    const ScratchDir dir;
    const std::string path = dir.path("file");
    const std::string input = pattern(length, static_cast<unsigned>(length));
    write_file(path, input);
    expect_success(direction == Direction::encrypt ? "-e256" : "-d256", "in place", path, path, direction);
    EXPECT_EQ(read_file(path), openssl_ecb(direction, 256, "in place", zero_filled(input)));
}

INSTANTIATE_TEST_SUITE_P(Ferncrypt, InPlaceLength,
                         testing::Combine(testing::Values(chunk_size - 1, chunk_size, chunk_size + 1, chunk_size + 17),
                                          testing::Values(Direction::encrypt, Direction::decrypt)));

TEST(Ferncrypt, RoundTripGivesTheInputAndItsZeroFill) {
    const ScratchDir dir;
    const std::string input = pattern(17);
    write_file(dir.path("in"), input);
    for (const auto& [encrypt, decrypt] : {std::pair("-e", "-d"), {"-e24", "-d24"}, {"-e256", "-d256"}}) {
        const std::string enc = dir.path(std::string("enc") + encrypt);
        const std::string dec = dir.path(std::string("dec") + decrypt);
        expect_success(encrypt, "round trip", dir.path("in"), enc, Direction::encrypt);
        EXPECT_EQ(read_file(enc).size(), 32u);
        expect_success(decrypt, "round trip", enc, dec, Direction::decrypt);
        EXPECT_EQ(read_file(dec), input + std::string(15, '\0')) << encrypt;
    }
}

// Much larger than the program's buffers, and of no round size.
TEST(Ferncrypt, InPlaceTransformAndBack) {
    const ScratchDir dir;
    const std::string path = dir.path("file");
    const std::string input = pattern(3 * 1024 * 1024 + 5);
    write_file(path, input);

    expect_success("-e192", "in place", path, path, Direction::encrypt);
    EXPECT_EQ(read_file(path), openssl_ecb(Direction::encrypt, 192, "in place", zero_filled(input)));
    expect_success("-d192", "in place", path, path, Direction::decrypt);
    EXPECT_EQ(read_file(path), zero_filled(input));
}

TEST(Ferncrypt, LongerOutputKeepsItsTail) {
    const ScratchDir dir;
    const std::string input = pattern(100);
    const std::string old_output = pattern(1000, 2);
    write_file(dir.path("in"), input);
    write_file(dir.path("out"), old_output);

    expect_success("-e", "tail", dir.path("in"), dir.path("out"), Direction::encrypt);
    const std::string expected = openssl_ecb(Direction::encrypt, 128, "tail", zero_filled(input));
    EXPECT_EQ(read_file(dir.path("out")), expected + old_output.substr(expected.size()));
}

TEST(Ferncrypt, EmptyInputLeavesAnOutputAsItWasOrCreatesItEmpty) {
    const ScratchDir dir;
    write_file(dir.path("in"), "");
    write_file(dir.path("existing"), "untouched");

    expect_success("-e", "key", dir.path("in"), dir.path("existing"), Direction::encrypt);
    EXPECT_EQ(read_file(dir.path("existing")), "untouched");
    expect_success("-d", "key", dir.path("in"), dir.path("new"), Direction::decrypt);
    ASSERT_TRUE(std::filesystem::exists(dir.path("new")));
    EXPECT_EQ(read_file(dir.path("new")), "");
}

TEST(Ferncrypt, NewOutputIsTheOwnersAloneAndAnExistingOneKeepsItsMode) {
    const ScratchDir dir;
    write_file(dir.path("in"), pattern(20));
    write_file(dir.path("existing"), "");
    chmod(dir.path("existing").c_str(), 0644);

    // The child inherits umask 0, so the mode is the program's own choice.
    const mode_t old_umask = umask(0);
    expect_success("-e", "key", dir.path("in"), dir.path("new"), Direction::encrypt);
    expect_success("-e", "key", dir.path("in"), dir.path("existing"), Direction::encrypt);
    umask(old_umask);

    struct stat st;
    ASSERT_EQ(stat(dir.path("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(dir.path("existing").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}
