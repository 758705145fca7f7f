// SPDX-License-Identifier: MIT
// ferncrypt puts a file it works on in place back as it was when the run ends
// early, removes only the output it created, and lets one run at a time
// change a file. Failures and signals come at exact points through a
// preloaded shim (fault_shim.cpp), or at random points from outside.
#include "channel_lines.h"
#include "common/files.h"
#include "ferncrypt_run.h"
#include "openssl.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <poll.h>
#include <random>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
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

// A signal's name for a case: its abbreviation, or RTMIN and how far past it
// for a real-time one, which has none.
std::string signal_name(int sig) {
    if (sig >= SIGRTMIN && sig <= SIGRTMAX) {
        return "RTMIN" + std::to_string(sig - SIGRTMIN);
    }
    const char* name = sigabbrev_np(sig);
    return name != nullptr ? name : std::to_string(sig);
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

void PrintTo(const RandomSignalCase& c, std::ostream* os) { *os << signal_name(c.signal) << ' ' << c.option; }

std::string random_signal_name(const testing::TestParamInfo<RandomSignalCase>& info) {
    return signal_name(info.param.signal) + (info.param.option[1] == 'e' ? "Encrypting" : "Decrypting");
}

// The real-time signals are all taken the same way (EndingSignalMidRun has
// each): the two ends of their range stand for them here, at a second and a
// half a case.
std::vector<RandomSignalCase> random_signal_cases() {
    std::vector<int> signals(std::begin(cli::named_ending_signals), std::end(cli::named_ending_signals));
    signals.insert(signals.end(), {SIGRTMIN, SIGRTMAX});
    std::vector<RandomSignalCase> cases;
    for (const int sig : signals) {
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

namespace {

// A key of its own for each run.
std::string fresh_key() {
    std::random_device seed;
    return "key " + std::to_string(seed()) + std::to_string(seed());
}

// Writes `bytes` at `offset`, leaving the rest of the file as it is.
void write_at(const std::string& path, off_t offset, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

struct Piece {
    off_t offset;
    std::string bytes;
};

// Whether the file at `path` is `size` bytes long and holds `pieces` where
// they lie and zeros elsewhere, read a MiB at a time: the files are too
// large to hold whole.
testing::AssertionResult holds_only(const std::string& path, off_t size, const std::vector<Piece>& pieces) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size != size) {
        if (fd >= 0) {
            close(fd);
        }
        return testing::AssertionFailure() << path << " cannot be read or is " << st.st_size << " bytes long";
    }
    constexpr off_t step = 1 << 20;
    std::string got(step, '\0');
    std::string due(step, '\0');
    for (off_t at = 0; at < size; at += step) {
        const auto count = static_cast<std::size_t>(std::min(step, size - at));
        if (pread(fd, got.data(), count, at) != static_cast<ssize_t>(count)) {
            close(fd);
            return testing::AssertionFailure() << "cannot read at " << at;
        }
        due.assign(count, '\0');
        for (const Piece& piece : pieces) {
            const off_t from = std::max(at, piece.offset);
            const off_t to = std::min<off_t>(at + static_cast<off_t>(count), piece.offset + piece.bytes.size());
            if (from < to) {
                due.replace(static_cast<std::size_t>(from - at), static_cast<std::size_t>(to - from), piece.bytes,
                            static_cast<std::size_t>(from - piece.offset), static_cast<std::size_t>(to - from));
            }
        }
        if (got.compare(0, count, due) != 0) {
            close(fd);
            return testing::AssertionFailure() << "not as it was in the MiB at " << at;
        }
    }
    close(fd);
    return testing::AssertionSuccess();
}

// The pipe a run reports its progress on. The run holds the only writing end
// once it has started, so that the pipe ends when the run does.
class ProgressLines {
public:
    ProgressLines() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            read_ = fds[0];
            write_ = fds[1];
            fcntl(write_, F_SETFD, 0);
        }
    }
    ~ProgressLines() {
        for (const int fd : {read_, write_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    ProgressLines(const ProgressLines&) = delete;
    ProgressLines& operator=(const ProgressLines&) = delete;

    std::string option() const { return "--progress-fd=" + std::to_string(write_); }
    void started() {
        close(write_);
        write_ = -1;
    }

    // Reads up to the first line that counts bytes transformed and written;
    // false when the pipe ends first, or after a minute without a word (the
    // guard of a run that hangs).
    bool until_written() {
        std::string text;
        for (;;) {
            for (std::size_t feed; (feed = text.find('\n')) != std::string::npos; text.erase(0, feed + 1)) {
                const auto progress = cli::parse_progress_line(std::string_view(text).substr(0, feed));
                if (progress && progress->done > 0) {
                    return true;
                }
            }
            pollfd ready{read_, POLLIN, 0};
            char chunk[256];
            if (poll(&ready, 1, 60 * 1000) <= 0) {
                return false;
            }
            const ssize_t got = read(read_, chunk, sizeof chunk);
            if (got <= 0) {
                return false;
            }
            text.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    int read_ = -1;
    int write_ = -1;
};

// Starts an in-place encryption of `file` whose records go to `state`, and
// stops it once its progress says it has changed the file.
struct StoppedRun {
    StoppedRun(const std::string& file, const std::string& state)
        : environment(environment_with({"XDG_STATE_HOME=" + state})),
          process(ferncrypt_argv({lines.option(), "-e", fresh_key(), file, file}), RLIM_INFINITY, &environment) {
        lines.started();
    }

    void stop_when_written() {
        ASSERT_TRUE(lines.until_written()) << "the run ended before it wrote anything";
        ASSERT_EQ(kill(process.pid(), SIGSTOP), 0);
        int status = 0;
        ASSERT_EQ(waitpid(process.pid(), &status, WUNTRACED), process.pid());
        ASSERT_TRUE(WIFSTOPPED(status)) << "the run ended before it could be stopped";
    }

    // Sends `sig` to the stopped run, lets it go on and waits for its end.
    ProcessResult end_by(int sig) {
        EXPECT_EQ(kill(process.pid(), sig), 0);
        EXPECT_EQ(kill(process.pid(), SIGCONT), 0);
        return process.finish();
    }

    ProgressLines lines;
    std::vector<std::string> environment;
    Process process;
};

// How many records of runs the folder `state` holds.
std::size_t records_in(const std::string& state) {
    const std::filesystem::path runs = std::filesystem::path(state) / "fernlock" / "runs";
    std::error_code missing;
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator(runs, missing); !missing && it != std::filesystem::end(it);
         ++it) {
        ++count;
    }
    return count;
}

std::string ending_signal_name(const testing::TestParamInfo<int>& info) { return signal_name(info.param); }

} // namespace

class EndingSignalMidRun : public testing::TestWithParam<int> {};

// Every signal whose default would end the process halfway, sent while the
// run is stopped with part of the file changed, waits until the run goes on
// and is taken between chunks: the file is put back exactly, its record is
// gone, and the run ends by that very signal, without a core dump.
TEST_P(EndingSignalMidRun, PutsTheFileBackAndEndsTheRunByIt) {
    const int sig = GetParam();
    const ScratchDir dir;
    const std::string file = dir.path("file");
    ASSERT_NO_FATAL_FAILURE(make_large_input(file));
    std::random_device seed;
    const std::vector<Piece> pieces{{0, pattern(16 * chunk_size + 5, seed())},
                                    {(off_t{1} << 29) - 4099, pattern(4099, seed())}};
    for (const Piece& piece : pieces) {
        ASSERT_NO_FATAL_FAILURE(write_at(file, piece.offset, piece.bytes));
    }

    StoppedRun run(file, dir.path("state"));
    ASSERT_NO_FATAL_FAILURE(run.stop_when_written());
    const ProcessResult result = run.end_by(sig);
    EXPECT_EQ(result.signal, sig) << "status " << result.status;
    EXPECT_FALSE(result.core_dumped);
    EXPECT_EQ(result.out, cli::encrypting_text);
    EXPECT_TRUE(holds_only(file, off_t{1} << 29, pieces));
    EXPECT_EQ(records_in(dir.path("state")), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ferncrypt, EndingSignalMidRun, testing::ValuesIn(cli::ending_signals()), ending_signal_name);

// A sparse file of 1 GiB with 10 MiB of data, put back after SIGTERM, takes
// the room it took before, give or take the file system's bookkeeping: the
// holes that the run's reservation filled, and those it wrote and then wrote
// back with zeros, are holes again.
TEST(Ferncrypt, ASparseFilePutBackTakesNoMoreRoomThanBefore) {
    const ScratchDir dir;
    const std::string file = dir.path("sparse");
    constexpr off_t size = off_t{1} << 30;
    ASSERT_NO_FATAL_FAILURE(make_large_input(file, size));
    std::random_device seed;
    std::vector<Piece> pieces;
    for (off_t i = 0; i < 10; ++i) {
        pieces.push_back({i * (100 << 20) + (i == 0 ? 0 : 12345), pattern(1 << 20, seed())});
        ASSERT_NO_FATAL_FAILURE(write_at(file, pieces.back().offset, pieces.back().bytes));
    }
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);

    StoppedRun run(file, dir.path("state"));
    ASSERT_NO_FATAL_FAILURE(run.stop_when_written());
    const ProcessResult result = run.end_by(SIGTERM);
    EXPECT_EQ(result.signal, SIGTERM) << "status " << result.status;
    EXPECT_TRUE(holds_only(file, size, pieces));
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_LE(after.st_blocks * 512, before.st_blocks * 512 + (256 << 10))
        << "the run's holes take " << (after.st_blocks - before.st_blocks) * 512 << " bytes more";
}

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
