// SPDX-License-Identifier: MIT
// Another process cuts the file short while a run works on it in place: the
// run stops with its read failure, puts back what is left, writes nothing at
// or past the length it found, and leaves the file that long. Only a block
// that the cut split in two, when the run had changed it, stays changed, and
// it is named alone.
#include "channel_lines.h"
#include "cli/ferncrypt_run.h"
#include "cli/progress_lines.h"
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

enum class Cut { behind, to_nothing, ahead };

struct CutCase {
    const char* name;
    const char* threads;
    Cut where;
    std::size_t past_block; // bytes past a block boundary: 0 cuts between blocks
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

const CutCase cut_cases[] = {
    {"BehindTheRunOneThread", "1", Cut::behind, 0},    {"BehindTheRunFourThreads", "4", Cut::behind, 0},
    {"BehindTheRunInsideABlock", "4", Cut::behind, 7}, {"ToNothingOneThread", "1", Cut::to_nothing, 0},
    {"ToNothingFourThreads", "4", Cut::to_nothing, 0}, {"AheadOfTheRun", "4", Cut::ahead, 0},
    {"AheadOfTheRunInsideABlock", "1", Cut::ahead, 9},
};

constexpr std::size_t file_size = 96 * chunk_size + 5;

std::uint64_t cut_length(const CutCase& c, std::uint64_t done) {
    switch (c.where) {
    case Cut::behind:
        return done / 2 / 16 * 16 + c.past_block;
    case Cut::to_nothing:
        return 0;
    case Cut::ahead:
        break;
    }
    return (done + (file_size - done) / 2) / 16 * 16 + c.past_block;
}

class CutShort : public testing::TestWithParam<CutCase> {};

} // namespace

TEST_P(CutShort, PutsBackWhatIsLeftAndNoMore) {
    const CutCase& c = GetParam();
    const ScratchDir dir;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string file = dir.path("file");
    const std::string original = pattern(file_size, seed);
    write_file(file, original);
    // Slowed, so that the run is caught with chunks still to read.
    const std::vector<std::string> environment =
        environment_with(with_fault_shim({"XDG_STATE_HOME=" + dir.path("state"),
                                          std::string("FERNCRYPT_THREADS=") + c.threads, "FERNLOCK_SLOW_IO=1000"}));

    int progress[2];
    ASSERT_EQ(pipe2(progress, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(progress[1], F_SETFD, 0), 0);
    Process run(ferncrypt_argv({"--progress-fd=" + std::to_string(progress[1]), "-e256", "cut key", file, file}),
                RLIM_INFINITY, &environment);
    close(progress[1]);
    const std::uint64_t done = wait_for_progress(progress[0], file_size / 4);
    ASSERT_EQ(kill(run.pid(), SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(run.pid(), &status, WUNTRACED), run.pid());
    ASSERT_TRUE(WIFSTOPPED(status)) << "the run ended before it could be stopped";
    const std::uint64_t cut = cut_length(c, done);
    ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(cut)), 0);
    ASSERT_EQ(kill(run.pid(), SIGCONT), 0);
    const ProcessResult result = run.finish();
    close(progress[0]);

    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("ERROR: Cannot Read Input File!\n"), std::string::npos) << result.out;
    const std::string after = read_file(file);
    ASSERT_EQ(after.size(), cut) << "the file is not as long as the cut left it";
    // A block the cut split in two may have been changed before the cut.
    const std::uint64_t split = cut / 16 * 16;
    const std::string restore_line = std::string(cli::error_prefix) + cli::restore_failure + " Its bytes " +
                                     std::to_string(split) + " to " + std::to_string(cut - 1) + " may be changed.\n";
    const bool named = result.out.ends_with(restore_line);
    if (c.where == Cut::behind && c.past_block != 0) {
        EXPECT_TRUE(named) << result.out;
    }
    if (!named) {
        EXPECT_EQ(result.out.find(cli::restore_failure), std::string::npos) << result.out;
    }
    const std::uint64_t intact = named ? split : cut;
    EXPECT_TRUE(after.substr(0, intact) == original.substr(0, intact)) << "what is left is not as it was";
    const std::filesystem::path runs = std::filesystem::path(dir.path("state")) / "fernlock" / "runs";
    EXPECT_TRUE(!std::filesystem::exists(runs) || std::filesystem::is_empty(runs)) << "a record was left";
}

INSTANTIATE_TEST_SUITE_P(Ferncrypt, CutShort, testing::ValuesIn(cut_cases),
                         [](const testing::TestParamInfo<CutCase>& info) { return info.param.name; });
