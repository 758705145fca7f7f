// SPDX-License-Identifier: MIT
// The window on a file that an in-place run left interrupted. The real
// ferncrypt, killed (SIGKILL) once its progress shows that it has changed
// part of a large zero file, leaves its record; the window opened on the file
// says so before the key is typed, with that run's key size chosen. With
// that run's key the button of its direction finishes it, to what OpenSSL
// makes of the zero-filled file, and the other button undoes it, to the
// file's first bytes and length; another key or key size is refused.

#include "FernSeal.h"
#include "Person.h"
#include "cli/openssl.h"
#include "common/Fixture.h"
#include "interface/headless/HeadlessDisplay.h"
#include "interrupted_run.h"
#include "kernel/ChildProcess.h"
#include "run_record.h"

#include "channel_lines.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/statvfs.h>
#include <unistd.h>

namespace {

constexpr const char* kKey = "interrupted run key";
// Not a whole number of blocks: a finished run has grown the file by its
// zero fill, and an undone one has cut that away again.
constexpr std::uint64_t kSize = (std::uint64_t{1} << 30) + 5;
constexpr std::uint64_t kFilled = (kSize + 15) / 16 * 16;
// Past the record's first window of the file, so that the record has moved
// on once.
constexpr std::uint64_t kKillPast = record::window_sectors * record::sector_size + (std::uint64_t{8} << 20);
static_assert(kKillPast < kSize / 4, "killed well before the end");

// The search path as the test found it, for OpenSSL; the real ferncrypt
// goes before it.
const std::string kSystemPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";

enum class Left { finished, undone, unchanged };

struct Interrupted {
    const char* name;
    bool encrypting;  // the direction of the run that is interrupted
    int bits;         // its key size
    const char* key;  // typed in the window
    const char* size; // the size then clicked, or none
    const char* button;
    Left left;
    // What the window says as it opens, and after the run.
    const char* notice;
    const char* alert;
};

constexpr const char* kEncryptionNotice256 =
    "This file's encryption was interrupted. With the same 256-bit key as the interrupted encryption, Encrypt "
    "finishes it, Decrypt puts the file back as it was before it.";

const Interrupted kCases[] = {
    {.name = "EncryptFinishesAnInterruptedEncryption",
     .encrypting = true,
     .bits = 256,
     .key = kKey,
     .size = nullptr,
     .button = "Encrypt",
     .left = Left::finished,
     .notice = kEncryptionNotice256,
     .alert = "The interrupted encryption was finished, and the file is encrypted."},
    {.name = "DecryptUndoesAnInterruptedEncryption",
     .encrypting = true,
     .bits = 192,
     .key = kKey,
     .size = nullptr,
     .button = "Decrypt",
     .left = Left::undone,
     .notice = "This file's encryption was interrupted. With the same 192-bit key as the interrupted encryption, "
               "Encrypt finishes it, Decrypt puts the file back as it was before it.",
     .alert = "The interrupted encryption was undone, and the file is back as it was before it."},
    {.name = "DecryptFinishesAnInterruptedDecryption",
     .encrypting = false,
     .bits = 256,
     .key = kKey,
     .size = nullptr,
     .button = "Decrypt",
     .left = Left::finished,
     .notice = "This file's decryption was interrupted. With the same 256-bit key as the interrupted decryption, "
               "Decrypt finishes it, Encrypt puts the file back as it was before it.",
     .alert = "The interrupted decryption was finished, and the file is decrypted."},
    {.name = "EncryptUndoesAnInterruptedDecryption",
     .encrypting = false,
     .bits = 192,
     .key = kKey,
     .size = nullptr,
     .button = "Encrypt",
     .left = Left::undone,
     .notice = "This file's decryption was interrupted. With the same 192-bit key as the interrupted decryption, "
               "Decrypt finishes it, Encrypt puts the file back as it was before it.",
     .alert = "The interrupted decryption was undone, and the file is back as it was before it."},
    {.name = "AnotherKeyIsRefused",
     .encrypting = true,
     .bits = 256,
     .key = "another key",
     .size = nullptr,
     .button = "Encrypt",
     .left = Left::unchanged,
     .notice = kEncryptionNotice256,
     .alert = "The file was not encrypted: its interrupted run was started with another key or key size. With the "
              "same 256-bit key as the interrupted encryption, Encrypt finishes it, Decrypt puts the file back as it "
              "was before it."},
    {.name = "AnotherKeySizeIsRefused",
     .encrypting = true,
     .bits = 256,
     .key = kKey,
     .size = "128Bit",
     .button = "Decrypt",
     .left = Left::unchanged,
     .notice = kEncryptionNotice256,
     .alert = "The file was not decrypted: its interrupted run was started with another key or key size. With the "
              "same 256-bit key as the interrupted encryption, Encrypt finishes it, Decrypt puts the file back as it "
              "was before it."},
};

void PrintTo(const Interrupted& c, std::ostream* out) { *out << c.name; }

// Whether `file` is `size` bytes of `block` over and over.
::testing::AssertionResult holds_only(const std::filesystem::path& file, const std::string& block, std::uint64_t size)
{
    if (std::filesystem::file_size(file) != size)
        return ::testing::AssertionFailure() << "its size is " << std::filesystem::file_size(file) << ", not " << size;
    std::string expected;
    while (expected.size() < (std::size_t{1} << 20))
        expected += block;
    std::ifstream in(file, std::ios::binary);
    std::string piece(expected.size(), '\0');
    for (std::uint64_t at = 0; at < size; at += piece.size()) {
        in.read(piece.data(), std::streamsize(piece.size()));
        const auto count = std::size_t(in.gcount());
        if (count == 0 || piece.compare(0, count, expected, 0, count) != 0)
            return ::testing::AssertionFailure() << "it differs within bytes " << at << " to " << at + piece.size();
    }
    return ::testing::AssertionSuccess();
}

// A digest of the whole of `file`, to tell whether anything in it changed.
std::size_t digest(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::string piece(std::size_t{1} << 20, '\0');
    std::size_t sum = 0;
    while (in.read(piece.data(), std::streamsize(piece.size())) || in.gcount() > 0)
        sum = sum * 31 + std::hash<std::string_view>{}(std::string_view(piece.data(), std::size_t(in.gcount())));
    return sum;
}

class InterruptedRun : public testing::TestWithParam<Interrupted> {
protected:
    void SetUp() override
    {
        // Its records are this test's alone.
        setenv("XDG_STATE_HOME", (folder / "state").c_str(), 1);
        setenv("PATH", (std::string(FERNLOCK_BIN_DIR) + ":" + kSystemPath).c_str(), 1);
    }

    // A zero file of kSize bytes, sparse, when the scratch folder has room
    // for what ferncrypt reserves for it.
    bool MakeZeroFile()
    {
        struct statvfs space {};
        if (statvfs(folder.path().c_str(), &space) != 0 ||
            static_cast<unsigned long long>(space.f_bavail) * space.f_frsize < 2 * kFilled)
            return false;
        folder.write("file", "");
        return truncate(file.c_str(), off_t(kSize)) == 0;
    }

    // Runs the real ferncrypt on the file in place, as the window would, and
    // kills it once it reports that it is past kKillPast. The table cipher
    // on one thread is slow enough to be caught well before its end on a
    // loaded machine.
    void Interrupt(const Interrupted& c)
    {
        setenv("FERNCRYPT_ENGINE", "table", 1);
        setenv("FERNCRYPT_THREADS", "1", 1);
        const std::string option = std::string(c.encrypting ? "-e" : "-d") + std::to_string(c.bits);
        const char* argv[] = {"ferncrypt",  "--key-fd=3", "--progress-fd=3", option.c_str(), file.c_str(),
                              file.c_str(), nullptr};
        ChildProcess child;
        const status_t started = child.Start(argv, 3);
        unsetenv("FERNCRYPT_ENGINE");
        unsetenv("FERNCRYPT_THREADS");
        ASSERT_EQ(started, B_OK);
        ASSERT_EQ(child.SendAndEnd(kKey, std::strlen(kKey)), B_OK);
        std::string line;
        std::string reported; // the last line
        bool past = false;
        char buffer[256];
        for (ssize_t count; !past && (count = child.ReadChannel(buffer, sizeof buffer)) > 0;) {
            for (ssize_t i = 0; i < count && !past; i++) {
                if (buffer[i] != '\n') {
                    line += buffer[i];
                    continue;
                }
                const std::optional<cli::run_progress> progress = cli::parse_progress_line(line);
                past = progress && progress->done >= kKillPast;
                reported = std::move(line);
                line.clear();
            }
        }
        if (past)
            child.Signal(SIGKILL);
        ChildProcess::Ending ending;
        ASSERT_EQ(child.Wait(&ending), B_OK);
        // What it said, should it have ended by itself.
        char output[4096];
        const ssize_t said = past ? 0 : child.ReadOutput(output, sizeof output);
        ASSERT_TRUE(past) << "ferncrypt ended before it got past byte " << kKillPast << ", its last report \""
                          << reported << "\": " << std::string(output, std::size_t(std::max<ssize_t>(said, 0)));
        ASSERT_FALSE(ending.exited);
        ASSERT_EQ(ending.status, SIGKILL);
    }

    fixture::Folder folder;
    std::filesystem::path file = folder / "file";
};

TEST_P(InterruptedRun, IsNamedBeforeTheKeyAndFinishedOrUndone)
{
    const Interrupted& c = GetParam();
    // What the finished run makes of each zero block.
    const std::string transformed =
        openssl_ecb(c.encrypting ? Direction::encrypt : Direction::decrypt, c.bits, kKey, std::string(16, '\0'));
    if (!MakeZeroFile())
        GTEST_SKIP() << "the scratch folder's file system has less room than two runs on 1 GiB reserve";
    ASSERT_NO_FATAL_FAILURE(Interrupt(c));
    const std::optional<record::interrupted_run> recorded = record::find_interrupted_run(file.c_str());
    ASSERT_TRUE(recorded) << "the killed run left no record";
    EXPECT_EQ(recorded->encrypting, c.encrypting);
    EXPECT_EQ(recorded->bits, static_cast<unsigned long>(c.bits));
    ASSERT_FALSE(holds_only(file, std::string(16, '\0'), kSize)) << "the killed run changed nothing";
    const std::size_t before = c.left == Left::unchanged ? digest(file) : 0;

    std::vector<Step> steps{{Act::ReadSize}, {Act::ReadAlerts}};
    if (c.size != nullptr)
        steps.push_back({Act::Click, c.size});
    steps.insert(steps.end(), {{Act::Type, "Key:", c.key}, {Act::Type, "Retype:", c.key}, {Act::Click, c.button}});
    Person person(steps);
    BMessage message(B_REFS_RECEIVED);
    entry_ref ref;
    get_ref_for_path(file.c_str(), &ref);
    message.AddRef("refs", &ref);
    fixture::CapturedOutput output(folder / "stdout");
    std::thread caller([&] { process_refs(entry_ref{}, &message, nullptr); });
    person.Use(headless::wait_for_window());
    caller.join();
    output.Release();

    EXPECT_FALSE(person.OutlivedSteps());
    const std::string size = std::to_string(c.bits) + "Bit";
    EXPECT_EQ(person.SizesChosen(), std::vector<std::string>{size});
    EXPECT_EQ(person.AlertsSeen(), std::vector<std::string>{c.notice}) << "not named before the key was typed";
    std::vector<std::string> texts;
    for (const headless::AlertRecord& alert : headless::take_alerts())
        texts.emplace_back(alert.text.String());
    EXPECT_EQ(texts, std::vector<std::string>{c.alert});

    switch (c.left) {
    case Left::finished:
        EXPECT_TRUE(holds_only(file, transformed, kFilled));
        EXPECT_FALSE(record::find_interrupted_run(file.c_str()));
        break;
    case Left::undone:
        EXPECT_TRUE(holds_only(file, std::string(16, '\0'), kSize));
        EXPECT_FALSE(record::find_interrupted_run(file.c_str()));
        break;
    case Left::unchanged:
        EXPECT_EQ(digest(file), before) << "a refused run changed the file";
        EXPECT_TRUE(record::find_interrupted_run(file.c_str())) << "a refused run took the record away";
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Recovery, InterruptedRun, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Interrupted>& info) { return info.param.name; });

} // namespace
