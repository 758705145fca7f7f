// SPDX-License-Identifier: MIT
// ferncrypt puts a file it works on in place back as it was when the run ends
// early, removes only the output it created, and lets one run at a time
// change a file. Failures and signals come at exact points through a
// preloaded shim (fault_shim.cpp), or at random points from outside.
#include "common/files.h"
#include "ferncrypt_run.h"
#include "openssl.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

ProcessResult ferncrypt_with_shim(const std::vector<std::string>& args, const std::vector<std::string>& settings) {
    return ferncrypt_with(with_fault_shim(settings), args);
}

const std::string key = "restore key";

std::string transformed(const std::string& option, const std::string& input) {
    return openssl_ecb(option == "-e" ? Direction::encrypt : Direction::decrypt, 128, key, zero_filled(input));
}

std::string progress(const std::string& option) { return option == "-e" ? cli::encrypting_text : cli::decrypting_text; }

bool is_link_to_nothing(const std::string& path) {
    return std::filesystem::is_symlink(path) && !std::filesystem::exists(path);
}

// Five chunks and a partial block: the last write grows the file.
const std::size_t restore_size = 5 * chunk_size + 7;

struct FaultCase {
    const char* name;
    const char* setting;
    const char* option;
    const char* message;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// The run reads the six chunks for its record (reads 1 to 7: the partial
// block of the last one takes a second read, which finds the end), grows the
// file by its zero fill (write 1), then reads and writes each chunk (reads 8
// to 13, writes 2 to 7). The third chunk's read or write fails with two
// chunks written; the last chunk's write fails; a short write leaves a chunk
// half written.
const FaultCase fault_cases[] = {
    {"ReadFailureEncrypting", "FERNLOCK_FAIL_PREAD=10", "-e", cli::read_failure},
    {"ReadFailureDecrypting", "FERNLOCK_FAIL_PREAD=10", "-d", cli::read_failure},
    {"WriteFailureEncrypting", "FERNLOCK_FAIL_PWRITE=4", "-e", cli::write_failure},
    {"WriteFailureDecrypting", "FERNLOCK_FAIL_PWRITE=4", "-d", cli::write_failure},
    {"LastWriteFails", "FERNLOCK_FAIL_PWRITE=7", "-e", cli::write_failure},
    {"HalfAChunkWritten", "FERNLOCK_SHORT_PWRITE=4", "-e", cli::write_failure},
    {"HalfTheLastChunkWritten", "FERNLOCK_SHORT_PWRITE=7", "-d", cli::write_failure},
};

} // namespace

class FailureInPlace : public testing::TestWithParam<std::tuple<FaultCase, int>> {};

// On one thread and on three, where the failing call falls on whichever
// thread makes it.
TEST_P(FailureInPlace, PutsTheFileBack) {
    const auto& [c, threads] = GetParam();
    const ScratchDir dir;
    const std::string file = dir.path("file");
    const std::string original = pattern(restore_size, 7);
    write_file(file, original);

    const ProcessResult result =
        ferncrypt_with_shim({c.option, key, file, file}, {c.setting, "FERNCRYPT_THREADS=" + std::to_string(threads)});
    EXPECT_EQ(result.out, progress(c.option) + "\nERROR: " + c.message + "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(read_file(file) == original) << "the file is not as it was";
}

INSTANTIATE_TEST_SUITE_P(Ferncrypt, FailureInPlace,
                         testing::Combine(testing::ValuesIn(fault_cases), testing::Values(1, 3)), [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "On" +
                                    std::to_string(std::get<1>(info.param)) + "Threads";
                         });

// Every write fails from the third chunk's on, the restore's own included:
// the run says which bytes may still be changed, and they are exactly those.
TEST(Ferncrypt, ARestoreThatCannotBeDoneSaysHowFarTheFileIsChanged) {
    const ScratchDir dir;
    const std::string file = dir.path("file");
    const std::string original = pattern(restore_size, 8);
    write_file(file, original);

    const ProcessResult result = ferncrypt_with_shim({"-e", key, file, file}, {"FERNLOCK_FAIL_PWRITE=4+"});
    EXPECT_EQ(result.out, std::string("Encrypting...\nERROR: Cannot Write Output File!\nERROR: ") +
                              cli::restore_failure + " Its bytes 0 to 524287 may be changed.\n");
    EXPECT_EQ(result.status, 1);
    const std::string after = read_file(file);
    const std::size_t changed = 2 * chunk_size;
    EXPECT_TRUE(after.substr(0, changed) == transformed("-e", original.substr(0, changed)));
    EXPECT_TRUE(after.substr(changed) == original.substr(changed));
}

// A read of the restore fails after half its bytes: that is no end of the
// file, and the chunk is not put back half. The other chunk is put back all
// the same, and only the first is named.
TEST(Ferncrypt, AReadFailureDuringTheRestoreIsARestoreFailure) {
    const ScratchDir dir;
    const std::string file = dir.path("file");
    const std::string original = pattern(restore_size, 11);
    write_file(file, original);

    // Seven reads for the record, the growth, three reads and two writes of
    // chunks; the eleventh read is the restore's first.
    const ProcessResult result = ferncrypt_with_shim(
        {"-e", key, file, file}, {"FERNLOCK_FAIL_PWRITE=4", "FERNLOCK_SHORT_PREAD=11", "FERNCRYPT_THREADS=1"});
    EXPECT_EQ(result.out, std::string("Encrypting...\nERROR: Cannot Write Output File!\nERROR: ") +
                              cli::restore_failure + " Its bytes 0 to 262143 may be changed.\n");
    EXPECT_EQ(result.status, 1);
    const std::string after = read_file(file);
    EXPECT_TRUE(after.substr(0, chunk_size) == transformed("-e", original.substr(0, chunk_size)));
    EXPECT_TRUE(after.substr(chunk_size) == original.substr(chunk_size));
}

// The file is grown by its zero fill, before any block is written, when a
// signal comes. The length is put back only where it is this run's fill: a
// failure to cut names just the bytes past the original end, and what
// another writer added past the fill stays.
TEST(Ferncrypt, TheRestoreUndoesOnlyItsOwnGrowth) {
    const ScratchDir dir;
    const std::string file = dir.path("file");
    const std::string original = pattern(restore_size, 12);
    const std::vector<std::string> at_growth = {"FERNLOCK_RAISE_AT_GROWTH=15", "FERNCRYPT_THREADS=1"};
    const auto with = [&](std::string setting) {
        std::vector<std::string> settings = at_growth;
        settings.push_back(std::move(setting));
        return settings;
    };
    {
        SCOPED_TRACE("the cut fails");
        write_file(file, original);
        const ProcessResult result = ferncrypt_with_shim({"-e", key, file, file}, with("FERNLOCK_FAIL_FTRUNCATE=1"));
        EXPECT_EQ(result.out, "Encrypting...\nERROR: " + std::string(cli::restore_failure) + " Its bytes " +
                                  std::to_string(restore_size) + " to " + std::to_string(restore_size / 16 * 16 + 15) +
                                  " may be changed.\n");
        EXPECT_EQ(result.signal, SIGTERM);
        EXPECT_TRUE(read_file(file).substr(0, restore_size) == original);
    }
    {
        SCOPED_TRACE("another writer added to the file");
        // The failed cut left the first file's record, for the next run.
        const std::string other = dir.path("other");
        write_file(other, original);
        const ProcessResult result = ferncrypt_with_shim({"-e", key, other, other}, with("FERNLOCK_GROW_AT_RAISE=5"));
        EXPECT_EQ(result.out, "Encrypting...");
        EXPECT_EQ(result.signal, SIGTERM);
        const std::string after = read_file(other);
        EXPECT_TRUE(after.substr(0, restore_size) == original);
        EXPECT_EQ(after.substr(restore_size), std::string(restore_size / 16 * 16 + 16 - restore_size, '\0') + "xxxxx");
    }
}

namespace {

struct OpenSignalCase {
    const char* name;
    bool through_link; // the output is a dangling symbolic link to the file the run creates
};

void PrintTo(const OpenSignalCase& c, std::ostream* os) { *os << c.name; }

} // namespace

class SignalWhileCreating : public testing::TestWithParam<OpenSignalCase> {};

// The signal comes the moment the output exists, before the run could know it
// made it: the file must still go.
TEST_P(SignalWhileCreating, RemovesTheFileItMade) {
    const ScratchDir dir;
    write_file(dir.path("in"), pattern(1000));
    const std::string out = dir.path("out");
    if (GetParam().through_link) {
        ASSERT_EQ(symlink("target", out.c_str()), 0);
    }

    const ProcessResult result =
        ferncrypt_with_shim({"-e", key, dir.path("in"), out}, {"FERNLOCK_RAISE_IN_OPEN=" + std::to_string(SIGTERM)});
    EXPECT_EQ(result.signal, SIGTERM) << result.out;
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(std::filesystem::exists(dir.path("target")));
    EXPECT_EQ(is_link_to_nothing(out), GetParam().through_link);
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(out)), GetParam().through_link);
}

INSTANTIATE_TEST_SUITE_P(Ferncrypt, SignalWhileCreating,
                         testing::Values(OpenSignalCase{"ByItsPath", false}, OpenSignalCase{"ThroughALink", true}),
                         [](const testing::TestParamInfo<OpenSignalCase>& info) { return info.param.name; });

// The signal comes as the finished output is closed: the run is complete by
// then, and the signal changes nothing of it.
TEST(Ferncrypt, ASignalAfterTheLastWriteLeavesTheResult) {
    const ScratchDir dir;
    const std::string input = pattern(restore_size, 9);
    for (const bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "in place" : "new output");
        write_file(dir.path("in"), input);
        const std::string out = in_place ? dir.path("in") : dir.path("out");
        std::filesystem::remove(dir.path("out"));

        const ProcessResult result = ferncrypt_with_shim({"-e", key, dir.path("in"), out},
                                                         {"FERNLOCK_RAISE_IN_CLOSE=" + std::to_string(SIGINT)});
        EXPECT_EQ(result.out, "Encrypting...Complete!\n");
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(read_file(out) == transformed("-e", input));
    }
}

// A failure the system keeps for the close: a new output goes; in place the
// file is on the disk before it is closed, and the close loses nothing.
TEST(Ferncrypt, AFailureAtTheEndUndoesTheRunOrSaysSo) {
    const ScratchDir dir;
    const std::string input = pattern(restore_size, 10);
    const std::string write_error = "Encrypting...\nERROR: Cannot Write Output File!\n";
    {
        SCOPED_TRACE("a new output whose close fails");
        write_file(dir.path("in"), input);
        const ProcessResult result =
            ferncrypt_with_shim({"-e", key, dir.path("in"), dir.path("out")}, {"FERNLOCK_FAIL_CLOSE=1"});
        EXPECT_EQ(result.out, write_error);
        EXPECT_EQ(result.status, 1);
        EXPECT_FALSE(std::filesystem::exists(dir.path("out")));
    }
    {
        SCOPED_TRACE("in place, the close fails");
        const ProcessResult result =
            ferncrypt_with_shim({"-e", key, dir.path("in"), dir.path("in")}, {"FERNLOCK_FAIL_CLOSE=1"});
        EXPECT_EQ(result.out, "Encrypting...Complete!\n");
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(read_file(dir.path("in")) == transformed("-e", input));
    }
}

// An allocation fails once the file is partly changed, as the second window's
// digests are taken: the run fails, and the file is put back.
TEST(Ferncrypt, AFailedAllocationInPlacePutsTheFileBack) {
    const ScratchDir dir;
    const std::string file = dir.path("file");
    const std::string original = pattern((64 << 20) + 3 * chunk_size + 7, 13);
    write_file(file, original);

    const ProcessResult result = ferncrypt_with_shim({"-e", key, file, file}, {"FERNLOCK_FAIL_BIG_NEW=1"});
    EXPECT_EQ(result.out, std::string("Encrypting...\nERROR: ") + cli::memory_failure + "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(read_file(file) == original) << "the file is not as it was";
}

// No memory for the second thread's buffer: the run goes on with fewer
// threads, in place and to a new output, and gives the same bytes.
TEST(Ferncrypt, NoMemoryForAThreadsBufferLeavesFewerThreads) {
    const ScratchDir dir;
    const std::string original = pattern(24 * chunk_size + 3, 14);
    for (const bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "in place" : "new output");
        write_file(dir.path("in"), original);
        const std::string out = in_place ? dir.path("in") : dir.path("out");
        std::filesystem::remove(dir.path("out"));
        const ProcessResult result = ferncrypt_with_shim({"-e", key, dir.path("in"), out},
                                                         {"FERNLOCK_FAIL_ALIGNED_NEW=2", "FERNCRYPT_THREADS=4"});
        EXPECT_EQ(result.out, "Encrypting...Complete!\n");
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(read_file(out) == transformed("-e", original));
    }
}

// A dangling symbolic link as the output: the run creates its target, and on
// failure removes that file and leaves the link as it was.
TEST(Ferncrypt, AFailedRunThroughADanglingLinkRemovesOnlyTheTarget) {
    const ScratchDir dir;
    write_file(dir.path("in"), pattern(restore_size));
    const std::string out = dir.path("out");
    ASSERT_EQ(symlink(dir.path("target").c_str(), out.c_str()), 0);

    const ProcessResult result = ferncrypt_with_shim({"-e", key, dir.path("in"), out}, {"FERNLOCK_FAIL_PWRITE=2"});
    EXPECT_EQ(result.out, "Encrypting...\nERROR: Cannot Write Output File!\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path("target")));
    EXPECT_TRUE(is_link_to_nothing(out));
}

// `ulimit -f` makes writes past the limit raise SIGXFSZ, which would end the
// run with no word and a partial output. The shell counts in 512-byte blocks.
TEST(Ferncrypt, AFileSizeLimitIsAnOrdinaryWriteFailure) {
    const ScratchDir dir;
    const std::string input = pattern(1 << 20);
    write_file(dir.path("in"), input);
    const std::vector<std::string> argv{"sh", "-c", "ulimit -f 400 && exec \"$@\"", "sh"};
    for (const bool through_link : {false, true}) {
        SCOPED_TRACE(through_link ? "through a dangling link" : "by its path");
        const std::string out = dir.path("out");
        std::filesystem::remove(out);
        if (through_link) {
            ASSERT_EQ(symlink("target", out.c_str()), 0);
        }
        std::vector<std::string> args = argv;
        for (const std::string& arg : ferncrypt_argv({"-e", key, dir.path("in"), out})) {
            args.push_back(arg);
        }
        const ProcessResult result = run(args);
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.out, "Encrypting...\nERROR: Cannot Write Output File!\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_FALSE(std::filesystem::exists(dir.path("target")));
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(out)), through_link);
    }
}

namespace {

struct RandomSignalCase {
    int signal;
    const char* option;
};

void PrintTo(const RandomSignalCase& c, std::ostream* os) { *os << sigabbrev_np(c.signal) << ' ' << c.option; }

std::string random_signal_name(const testing::TestParamInfo<RandomSignalCase>& info) {
    return std::string(sigabbrev_np(info.param.signal)) + (info.param.option[1] == 'e' ? "Encrypting" : "Decrypting");
}

std::vector<RandomSignalCase> random_signal_cases() {
    std::vector<RandomSignalCase> cases;
    for (const int sig : cli::ending_signals) {
        for (const char* option : {"-e", "-d"}) {
            cases.push_back({sig, option});
        }
    }
    return cases;
}

} // namespace

class SignalInPlace : public testing::TestWithParam<RandomSignalCase> {};

// The signal comes at a random moment after the progress text, mostly in the
// middle of the run: either the run was complete by then or the file is as
// it was, never anything in between.
TEST_P(SignalInPlace, LeavesTheFileWholeOneWayOrTheOther) {
    const RandomSignalCase& c = GetParam();
    const ScratchDir dir;
    const std::string file = dir.path("file");
    // Long enough that four threads are still at work after most delays.
    const std::string original = pattern(384 * chunk_size + 5, 11);
    write_file(file, original);
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<useconds_t> delay(0, 12000);

    for (int round = 0; round < 3; ++round) {
        const useconds_t wait = delay(random);
        SCOPED_TRACE("signal " + std::to_string(wait) + " microseconds after the progress text");
        Process process(ferncrypt_argv({c.option, key, file, file}));
        // A run that is done already may have said so in the same read.
        ASSERT_TRUE(process.read_until(progress(c.option)).starts_with(progress(c.option)));
        usleep(wait);
        ASSERT_EQ(kill(process.pid(), c.signal), 0);
        const ProcessResult result = process.finish();
        if (result.signal == c.signal) {
            EXPECT_EQ(result.out, progress(c.option));
            EXPECT_TRUE(read_file(file) == original) << "the file is not as it was";
        } else {
            EXPECT_EQ(result.out, progress(c.option) + "Complete!\n");
            ASSERT_EQ(result.status, 0);
            EXPECT_TRUE(read_file(file) == transformed(c.option, original)) << "the file is not transformed whole";
            write_file(file, original);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ferncrypt, SignalInPlace, testing::ValuesIn(random_signal_cases()), random_signal_name);

// While one run works on a file, a second one on the same file, by whatever
// name, is refused before it writes anything; the first then ends as it
// would alone.
TEST(Ferncrypt, ASecondRunOnTheSameFileIsRefused) {
    const ScratchDir dir;
    const std::string file = dir.path("file");
    ASSERT_NO_FATAL_FAILURE(make_large_input(file));
    ASSERT_EQ(link(file.c_str(), dir.path("hard").c_str()), 0);
    ASSERT_EQ(symlink(file.c_str(), dir.path("soft").c_str()), 0);
    write_file(dir.path("other"), pattern(1000));

    Process first(ferncrypt_argv({"-e", key, file, file}));
    ASSERT_NO_FATAL_FAILURE(stop_after_progress(first));
    struct Case {
        std::string in;
        std::string out;
    };
    for (const Case& c : {Case{file, file}, Case{dir.path("hard"), dir.path("soft")},
                          Case{dir.path("soft"), dir.path("hard")}, Case{dir.path("other"), dir.path("soft")}}) {
        SCOPED_TRACE(c.in + " to " + c.out);
        const ProcessResult second = ferncrypt({"-d", key, c.in, c.out});
        EXPECT_EQ(second.out, std::string("ERROR: ") + cli::busy_failure + "\n");
        EXPECT_EQ(second.status, 1);
    }
    EXPECT_EQ(read_file(dir.path("other")), pattern(1000));
    ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
    ASSERT_EQ(kill(first.pid(), SIGCONT), 0);
    const ProcessResult result = first.finish();
    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_EQ(std::filesystem::file_size(file), std::uintmax_t{1} << 29);
}
