// SPDX-License-Identifier: MIT
// Power cuts at random moments of in-place runs, on powercut_fs: the file and
// the run's record lie on a disk that keeps of the unsynced writes only what
// the cut leaves, torn at pages. Whatever is left, the next run finishes the
// interrupted one or undoes it, byte for byte; or, when the cut came before
// the record was on the disk, the file is as it was.
#include "channel_lines.h"
#include "cli/ferncrypt_run.h"
#include "cli/openssl.h"
#include "cli/progress_lines.h"
#include "interrupted_run.h"
#include "powercut/powercut.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct CutCase {
    const char* name;
    std::size_t size;
    const char* threads;
    const char* option;   // the interrupted run's
    const char* recovery; // the run after the cut
    double earliest;      // the cut comes once the run has done between these fractions,
    double latest;        // or, when both are below 0, as the run prints its progress text
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

constexpr std::size_t window = 64 << 20;

// Sizes of one window and of three, the last cut short of a block; cuts from
// before the first write to the last chunks.
const CutCase cut_cases[] = {
    {"AtTheProgressTextFinished", 2 * chunk_size, "1", "-e256", "-e256", -1, -1},
    {"AtTheProgressTextUndone", 2 * chunk_size, "1", "-e256", "-d256", -1, -1},
    {"EarlyOneThreadFinished", 3 * chunk_size + 5, "1", "-e256", "-e256", 0.0, 0.3},
    {"EarlyOneThreadUndone", 3 * chunk_size + 5, "1", "-e256", "-d256", 0.0, 0.3},
    {"MiddleFourThreadsFinished", 9 * chunk_size, "4", "-e128", "-e128", 0.3, 0.7},
    {"MiddleFourThreadsUndone", 9 * chunk_size, "4", "-e128", "-d128", 0.3, 0.7},
    {"LastChunksDecryptingFinished", 9 * chunk_size + 1000, "4", "-d192", "-d192", 0.8, 1.0},
    {"LastChunksDecryptingUndone", 9 * chunk_size + 1000, "4", "-d192", "-e192", 0.8, 1.0},
    {"ThreeWindowsFinished", 2 * window + 3 * chunk_size + 7, "4", "-e256", "-e256", 0.2, 0.9},
    {"ThreeWindowsUndone", 2 * window + 3 * chunk_size + 7, "4", "-e256", "-d256", 0.2, 0.9},
};

int bits_of(const std::string& option) { return std::stoi(option.substr(2)); }

Direction direction_of(const std::string& option) { return option[1] == 'e' ? Direction::encrypt : Direction::decrypt; }

std::string random_text(std::mt19937_64& random, std::size_t length) {
    std::string text(length, '\0');
    for (char& c : text) {
        c = static_cast<char>('a' + random() % 26);
    }
    return text;
}

std::string random_bytes(std::mt19937_64& random, std::size_t length) {
    std::string bytes(length, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

// The records in the state folder's runs folder.
std::size_t records_in(const std::string& state) {
    const std::filesystem::path runs = std::filesystem::path(state) / "fernlock" / "runs";
    std::error_code error;
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(runs, error)) {
        count += entry.path().extension() == ".run";
    }
    return count;
}

class PowerCutRun : public PowerCutTest, public testing::WithParamInterface<CutCase> {};

} // namespace

TEST_P(PowerCutRun, TheNextRunFinishesOrUndoesIt) {
    const CutCase& c = GetParam();
    const std::uint64_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 random(seed);
    const std::string key = random_text(random, 1 + random() % 40);
    const std::string original = random_bytes(random, c.size);
    write_file(disk("file"), original);
    const std::string file = path("file");
    const std::vector<std::string> settings{"XDG_STATE_HOME=" + path("state"),
                                            std::string("FERNCRYPT_THREADS=") + c.threads};
    const std::vector<std::string> environment = environment_with(settings);

    // The progress lines on a pipe of their own: the moment of the cut.
    int progress[2];
    ASSERT_EQ(pipe2(progress, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(progress[1], F_SETFD, 0), 0);
    {
        Process run(ferncrypt_argv({"--progress-fd=" + std::to_string(progress[1]), c.option, key, file, file}),
                    RLIM_INFINITY, &environment);
        close(progress[1]);
        if (c.earliest < 0) {
            run.read_until(direction_of(c.option) == Direction::encrypt ? cli::encrypting_text : cli::decrypting_text);
        } else {
            std::uniform_real_distribution<double> moment(c.earliest, c.latest);
            wait_for_progress(progress[0], static_cast<std::uint64_t>(moment(random) * double(c.size)));
        }
        // The machine stops at once: the run does nothing more, and the disk
        // keeps a random part of what was not synced.
        ASSERT_EQ(kill(run.pid(), SIGSTOP), 0);
        cut(random(), PowerCutPolicy::random);
        ASSERT_EQ(kill(run.pid(), SIGKILL), 0);
        run.finish();
    }
    close(progress[0]);

    setenv("XDG_STATE_HOME", path("state").c_str(), 1);
    const bool recorded = record::find_interrupted_run(file.c_str()).has_value();
    unsetenv("XDG_STATE_HOME");
    const std::string whole = openssl_ecb(direction_of(c.option), bits_of(c.option), key, zero_filled(original));
    if (!recorded) {
        // Nothing changed before the record was on the disk, or the run was
        // whole on the disk before it removed its record.
        const std::string left = read_file(disk("file"));
        EXPECT_TRUE(left == original || left == whole) << "the file changed with no record of it";
        if (left == original) {
            const ProcessResult fresh = ferncrypt_with(settings, {c.recovery, key, file, file});
            EXPECT_EQ(fresh.status, 0) << fresh.out;
            EXPECT_TRUE(read_file(disk("file")) ==
                        openssl_ecb(direction_of(c.recovery), bits_of(c.recovery), key, zero_filled(original)));
        }
        return;
    }
    const std::string before = read_file(disk("file"));
    std::string other_key = key;
    other_key[0] = other_key[0] == 'a' ? 'b' : 'a';
    const ProcessResult refused = ferncrypt_with(settings, {c.recovery, other_key, file, file});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find(cli::interrupted_other_key_failure), std::string::npos) << refused.out;
    EXPECT_TRUE(read_file(disk("file")) == before) << "a refused run changed the file";

    const ProcessResult recovery = ferncrypt_with(settings, {c.recovery, key, file, file});
    EXPECT_EQ(recovery.status, 0) << recovery.out;
    const bool finishing = std::string(c.option) == c.recovery;
    EXPECT_NE(recovery.out.find(finishing ? cli::finishing_text : cli::undoing_text), std::string::npos)
        << recovery.out;
    const std::string after = read_file(disk("file"));
    if (finishing) {
        EXPECT_TRUE(after == whole) << "the finished file is not what one run gives";
    } else {
        EXPECT_EQ(after.size(), original.size());
        EXPECT_TRUE(after == original) << "the undone file is not the original";
    }
    EXPECT_EQ(records_in(disk("state")), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ferncrypt, PowerCutRun, testing::ValuesIn(cut_cases),
                         [](const testing::TestParamInfo<CutCase>& info) { return info.param.name; });
