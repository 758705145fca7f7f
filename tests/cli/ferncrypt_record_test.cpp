// SPDX-License-Identifier: MIT
// An in-place run that ends where it cannot see the end coming (SIGKILL, a
// crash, a power cut) leaves a record outside the file, under the state
// folder; the next in-place run with the same key and key size finishes it
// or undoes it, to exactly what one uninterrupted run gives (OpenSSL's bytes)
// or exactly the original bytes and length. Until then every other use of
// the file is refused and changes nothing. The record holds neither the key
// nor plaintext, and a run that ends any other way leaves none.
//
// Every kill comes at a moment the run itself reports (a progress line, its
// progress text), never after a delay. A busy machine may still let a run
// get past that moment before the kill lands: the runs to be caught in their
// middle are slowed by the fault shim, and each test accepts a run that got
// to its end, as long as the file is then whole. Each test has its own state
// folder, files and keys, drawn from a seed that a failure shows.
#include "channel_lines.h"
#include "common/files.h"
#include "ferncrypt_run.h"
#include "openssl.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t MiB = std::size_t{1} << 20;

// ---------------------------------------------------------------- commands

struct Command {
    std::string option; // -e128 ... -d256
    std::string key;
    bool key_by_descriptor = false;
};

Direction direction_of(const Command& command) {
    return command.option[1] == 'e' ? Direction::encrypt : Direction::decrypt;
}

int bits_of(const Command& command) { return std::stoi(command.option.substr(2)); }

std::string option_for(Direction direction, int bits) {
    return (direction == Direction::encrypt ? "-e" : "-d") + std::to_string(bits);
}

// The same key and key size, the other way.
Command opposite(Command command) {
    command.option[1] = command.option[1] == 'e' ? 'd' : 'e';
    return command;
}

std::string progress_text(const Command& command) {
    return direction_of(command) == Direction::encrypt ? cli::encrypting_text : cli::decrypting_text;
}

// ---------------------------------------------------------------- a test's own world

// A run at its own pace, or slowed by the fault shim before each read and
// write of the file, so that the rest of the run outlasts the time it takes
// a kill to follow the progress line it waits for, even on a busy machine.
// Slowed or not, every outcome is checked the same way.
enum class Pace { full, slowed };
constexpr int slow_io_microseconds = 2000;

// FERNLOCK_TEST_SEED draws a failed test's keys, names, bytes and moments again.
std::uint64_t fresh_seed() {
    if (const char* text = std::getenv("FERNLOCK_TEST_SEED"); text != nullptr && *text != '\0') {
        return std::stoull(text);
    }
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
}

// A test's folders: the file's own folder, so that a file a run leaves beside
// it shows; the state folder its runs keep records under; a home folder; and
// one for the keys handed over on a descriptor. Keys, names and bytes are
// fresh in every run of the test.
class Sandbox {
public:
    // With `state_from_home`, the runs get no XDG_STATE_HOME, only HOME.
    explicit Sandbox(bool state_from_home = false)
        : seed_(fresh_seed()), trace_(__FILE__, __LINE__,
                                      "seed " + std::to_string(seed_) +
                                          " (FERNLOCK_TEST_SEED=" + std::to_string(seed_) + " draws it again)"),
          random_(seed_), files_(dir_.path("files")), state_(dir_.path("state")), home_(dir_.path("home")),
          channels_(dir_.path("channels")), state_from_home_(state_from_home) {
        for (const std::string& folder : {files_, state_, home_, channels_}) {
            fs::create_directory(folder);
        }
    }

    // Printable, so that a trace can show it.
    std::string text(std::size_t length) {
        std::uniform_int_distribution<int> letter('!', '~');
        std::string text(length, ' ');
        for (char& c : text) {
            c = static_cast<char>(letter(random_));
        }
        return text;
    }

    // Long enough for every key size: all its bytes count under -e256.
    std::string key() { return text(32); }

    std::string bytes(std::size_t size) {
        std::string data(size, '\0');
        for (std::size_t i = 0; i < size; i += 8) {
            const std::uint64_t word = random_();
            for (std::size_t j = 0; j < 8 && i + j < size; ++j) {
                data[i + j] = static_cast<char>(word >> (8 * j));
            }
        }
        return data;
    }

    // Bytes with no aligned 16-byte block twice, nor one of zeros, and a
    // last partial block that is not all zero: each block found elsewhere
    // can only have come from this data.
    std::string unique_blocks(std::size_t size) {
        std::string data = zero_filled(bytes(size));
        const std::string_view all(data);
        const std::string zeros(16, '\0');
        std::unordered_set<std::string_view> seen(data.size() / 16);
        for (std::size_t at = 0; at < data.size(); at += 16) {
            const std::size_t length = std::min<std::size_t>(16, size - at);
            while (all.substr(at, 16) == zeros || !seen.insert(all.substr(at, 16)).second) {
                data.replace(at, length, bytes(length));
            }
        }
        data.resize(size);
        return data;
    }

    double draw(double from, double to) {
        return from < to ? std::uniform_real_distribution<double>(from, to)(random_) : from;
    }

    const std::string& files() const { return files_; }
    std::string new_path() { return files_ + "/" + text_name(); }
    std::string new_file(const std::string& content) {
        const std::string path = new_path();
        write_file(path, content);
        return path;
    }

    const std::string& state() const { return state_; }
    const std::string& home() const { return home_; }
    std::string state_root() const { return state_from_home_ ? home_ + "/.local/state" : state_; }
    std::string runs() const { return state_root() + "/fernlock/runs"; }

    // Where the record of a run on `file` lies, by the file's device and inode.
    std::string record_of(const std::string& file) const {
        struct stat status {};
        if (stat(file.c_str(), &status) != 0) {
            throw std::runtime_error("cannot look at " + file);
        }
        return runs() + "/" + std::to_string(status.st_dev) + "-" + std::to_string(status.st_ino) + ".run";
    }

    std::vector<std::string> environment(unsigned threads, Pace pace) const {
        std::vector<std::string> settings{"XDG_STATE_HOME=" + state_, "HOME=" + home_,
                                          "FERNCRYPT_THREADS=" + std::to_string(threads)};
        if (pace == Pace::slowed) {
            settings.push_back("FERNLOCK_SLOW_IO=" + std::to_string(slow_io_microseconds));
            settings = with_fault_shim(settings);
        }
        std::vector<std::string> environment = environment_with(settings);
        if (state_from_home_) {
            std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("XDG_STATE_HOME="); });
        }
        return environment;
    }

    // The key on a descriptor, with the line feed that `echo` adds.
    std::unique_ptr<Inherited> key_descriptor(const std::string& key) {
        const std::string path = channels_ + "/" + text_name();
        write_file(path, key + "\n");
        return std::make_unique<Inherited>(path, O_RDONLY);
    }

private:
    std::string text_name() {
        static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        std::uniform_int_distribution<std::size_t> letter(0, sizeof letters - 2);
        std::string name = "f-";
        for (int i = 0; i < 12; ++i) {
            name += letters[letter(random_)];
        }
        return name;
    }

    std::uint64_t seed_;
    testing::ScopedTrace trace_;
    std::mt19937_64 random_;
    ScratchDir dir_;
    std::string files_;
    std::string state_;
    std::string home_;
    std::string channels_;
    bool state_from_home_;
};

// The entries of `folder` by name, sorted; none when it does not exist.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The whole of `path`, read in large pieces: a reader of one byte at a time
// takes seconds over a file of a dozen MiB in an unoptimised build.
std::string contents(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0) {
        throw std::runtime_error("cannot read " + path);
    }
    std::string data(static_cast<std::size_t>(status.st_size) + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        if (got == data.size()) {
            data.resize(2 * data.size());
        }
        const ssize_t read_now = read(fd, data.data() + got, data.size() - got);
        if (read_now < 0 && errno == EINTR) {
            continue;
        }
        if (read_now < 0) {
            close(fd);
            throw std::runtime_error("cannot read " + path);
        }
        if (read_now == 0) {
            break;
        }
        got += static_cast<std::size_t>(read_now);
    }
    close(fd);
    data.resize(got);
    return data;
}

std::string name_of(const std::string& path) { return fs::path(path).filename().string(); }

// `actual` is `expected` in every byte and in length; a failure says where
// they part, not megabytes of bytes.
testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) {
        return testing::AssertionSuccess();
    }
    const std::size_t common = std::min(actual.size(), expected.size());
    const std::size_t at = static_cast<std::size_t>(
        std::mismatch(actual.begin(), actual.begin() + static_cast<std::ptrdiff_t>(common), expected.begin()).first -
        actual.begin());
    return testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                       << " were due, first apart at byte " << at << " (chunk " << at / chunk_size
                                       << ")";
}

// ---------------------------------------------------------------- runs

// The pipe a run writes its progress lines on. The run holds the only
// writing end, so that the pipe ends exactly when the run does.
class ProgressPipe {
public:
    ProgressPipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0 || fcntl(fds[1], F_SETFD, 0) != 0) {
            throw std::runtime_error("cannot make a progress pipe");
        }
        read_ = fds[0];
        write_ = fds[1];
    }
    ~ProgressPipe() {
        for (const int fd : {read_, write_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    ProgressPipe(const ProgressPipe&) = delete;
    ProgressPipe& operator=(const ProgressPipe&) = delete;

    std::string option() const { return "--progress-fd=" + std::to_string(write_); }

    // Once the run has its own copy of the writing end.
    void started() {
        close(write_);
        write_ = -1;
    }

    // Reads lines up to the first "DONE TOTAL" with DONE at `fraction` of
    // TOTAL or past it; false when the pipe ends first.
    bool until(double fraction) {
        for (;;) {
            const std::size_t feed = text_.find('\n', scanned_);
            if (feed == std::string::npos) {
                if (!read_more()) {
                    return false;
                }
                continue;
            }
            const std::string_view line(text_.data() + scanned_, feed - scanned_);
            scanned_ = feed + 1;
            const std::optional<cli::run_progress> progress = cli::parse_progress_line(line);
            if (progress && static_cast<long double>(progress->done) >= fraction * progress->total) {
                return true;
            }
        }
    }

    // Everything the run wrote, once the pipe has ended.
    std::string rest() {
        while (read_more()) {
        }
        return text_;
    }

private:
    // A minute at most: the guard of a run that hangs, not a moment of the test.
    bool read_more() {
        pollfd ready{read_, POLLIN, 0};
        for (;;) {
            const int polled = poll(&ready, 1, 60 * 1000);
            if (polled < 0 && errno == EINTR) {
                continue;
            }
            if (polled <= 0) {
                return false;
            }
            char chunk[4096];
            const ssize_t got = read(read_, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return false;
            }
            text_.append(chunk, static_cast<std::size_t>(got));
            return true;
        }
    }

    int read_ = -1;
    int write_ = -1;
    std::string text_;
    std::size_t scanned_ = 0;
};

struct Ended {
    ProcessResult result;
    std::string channel; // all the run wrote on its progress descriptor

    bool killed() const { return result.signal == SIGKILL; }
};

// One ferncrypt run in a sandbox's environment, its progress on a pipe.
class StartedRun {
public:
    StartedRun(Sandbox& box, unsigned threads, const Command& command, const std::string& in, const std::string& out,
               Pace pace = Pace::full)
        : key_(command.key_by_descriptor ? box.key_descriptor(command.key) : nullptr),
          environment_(box.environment(threads, pace)),
          process_(ferncrypt_argv(arguments(command, in, out)), RLIM_INFINITY, &environment_) {
        progress_.started();
    }

    Process& process() { return process_; }

    // Reads the progress up to `fraction` of the file; false when the run
    // ended first.
    bool reach(double fraction) { return progress_.until(fraction); }

    // Stops the run where it is; false when it had ended by then. The ending
    // is left to finish() to collect.
    bool stop() {
        if (kill(process_.pid(), SIGSTOP) != 0) {
            return false;
        }
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(process_.pid()), &info, WSTOPPED | WEXITED | WNOWAIT) != 0 ||
            info.si_code != CLD_STOPPED) {
            return false;
        }
        int status = 0;
        waitpid(process_.pid(), &status, WUNTRACED);
        return true;
    }

    void resume() { kill(process_.pid(), SIGCONT); }

    // Sends `signal`, lets a stopped run take it, and waits for the end.
    Ended end_by(int signal) {
        kill(process_.pid(), signal);
        resume();
        return finish();
    }

    Ended finish() {
        std::string channel = progress_.rest();
        return {process_.finish(), std::move(channel)};
    }

private:
    std::vector<std::string> arguments(const Command& command, const std::string& in, const std::string& out) const {
        std::vector<std::string> args{progress_.option()};
        if (key_) {
            args.push_back(key_->option("--key-fd="));
        }
        args.push_back(command.option);
        if (!key_) {
            args.push_back(command.key);
        }
        args.push_back(in);
        args.push_back(out);
        return args;
    }

    std::unique_ptr<Inherited> key_;
    ProgressPipe progress_;
    std::vector<std::string> environment_;
    Process process_;
};

Ended run_to_end(Sandbox& box, unsigned threads, const Command& command, const std::string& in,
                 const std::string& out) {
    StartedRun run(box, threads, command, in, out);
    return run.finish();
}

// When a signal comes: once DONE reaches a fraction of TOTAL drawn from
// [from, to], or, with `at_text`, as soon as the progress text is on
// standard output.
struct Moment {
    double from = 0;
    double to = 0;
    bool at_text = false;
};

constexpr Moment at_progress_text{0, 0, true};

// Waits in `run` for `moment`; false when the run ended first.
bool await(Sandbox& box, StartedRun& run, const Command& command, const Moment& moment) {
    if (moment.at_text) {
        return run.process().read_until(progress_text(command)).find(progress_text(command)) != std::string::npos;
    }
    return run.reach(box.draw(moment.from, moment.to));
}

// ---------------------------------------------------------------- files and their runs

// A file's bytes before a run, and after one uninterrupted run (OpenSSL's).
struct Subject {
    std::string original;
    std::string finished;
};

// For a decryption, the original is the ciphertext OpenSSL makes of random
// plaintext, and the finished file that plaintext, zero-filled.
Subject subject_for(Sandbox& box, const Command& command, std::size_t size, bool unique_blocks = false) {
    const int bits = bits_of(command);
    std::string plaintext = zero_filled(unique_blocks ? box.unique_blocks(size) : box.bytes(size));
    if (direction_of(command) == Direction::decrypt) {
        std::string ciphertext = openssl_ecb(Direction::encrypt, bits, command.key, plaintext);
        return {std::move(ciphertext), std::move(plaintext)};
    }
    std::string finished = openssl_ecb(Direction::encrypt, bits, command.key, plaintext);
    plaintext.resize(size);
    return {std::move(plaintext), std::move(finished)};
}

bool whole(const std::string& bytes, const Subject& subject) {
    return bytes == subject.original || bytes == subject.finished;
}

const char* state_of(const std::string& bytes, const Subject& subject) {
    return bytes == subject.original ? "as it was" : bytes == subject.finished ? "finished" : "partly transformed";
}

// A file that an in-place run was killed in, partly transformed, with its record.
struct Interruption {
    std::string file;
    Subject subject;
    std::string killed; // the file's bytes after the kill
    std::string record;
    std::vector<std::string> runs; // the runs folder after the kill
};

// Kills an in-place run of `command` on a new file at `moment`, again on a
// new file when the kill found the file whole, before the run changed it or
// after it had finished: only a run caught in the middle leaves the file in
// doubt. A file that the kill leaves in doubt must have its record.
std::optional<Interruption> interrupt(Sandbox& box, unsigned threads, const Command& command, std::size_t size,
                                      const Moment& moment) {
    Interruption interruption{"", subject_for(box, command, size), "", "", {}};
    for (int attempt = 0; attempt < 8; ++attempt) {
        interruption.file = box.new_file(interruption.subject.original);
        {
            StartedRun run(box, threads, command, interruption.file, interruption.file, Pace::slowed);
            if (!await(box, run, command, moment)) {
                const Ended ended = run.finish();
                ADD_FAILURE() << "the run ended before the moment to kill it: " << ended.result.out;
                return std::nullopt;
            }
            run.end_by(SIGKILL);
        }
        interruption.killed = contents(interruption.file);
        interruption.record = box.record_of(interruption.file);
        const bool in_doubt = !whole(interruption.killed, interruption.subject);
        if (in_doubt && fs::exists(interruption.record)) {
            interruption.runs = names_in(box.runs());
            return interruption;
        }
        if (in_doubt) {
            ADD_FAILURE() << "the kill left the file partly transformed, and no record at " << interruption.record;
            return std::nullopt;
        }
        // A new file may take the inode of the one removed: no record of it may stay.
        fs::remove(interruption.file);
        fs::remove_all(box.runs());
    }
    ADD_FAILURE() << "every kill found the file whole";
    return std::nullopt;
}

// No record, nor anything else, in the runs folder; nothing beside the file
// but `names`.
void expect_nothing_left(const Sandbox& box, std::vector<std::string> names) {
    EXPECT_EQ(names_in(box.runs()), std::vector<std::string>{}) << "left in " << box.runs();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names_in(box.files()), names) << "beside the file";
}

std::string finishing_out(const Command& command) {
    return std::string(cli::finishing_text) + "\n" + progress_text(command) + cli::complete_text + "\n";
}

std::string undoing_out(const Command& command) {
    return std::string(cli::undoing_text) + "\n" + progress_text(command) + cli::complete_text + "\n";
}

} // namespace

// ---------------------------------------------------------------- finishing and undoing

namespace {

enum class Recovery { finish, undo };

struct KillCase {
    const char* name;
    unsigned threads;
    unsigned recovery_threads; // the record does not hang on the thread count
    Direction interrupted;
    int bits;
    std::size_t size;
    Moment moment;
    Recovery recovery;
    Pace pace;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

// Sizes: not a multiple of 16 (the run grows the file), a multiple of 16 but
// not of a chunk, whole chunks. Four threads report progress about four
// chunks at a time: only a file of many chunks has lines near its end.
constexpr std::size_t odd_size = 6 * MiB + 5;
constexpr std::size_t block_size = 5 * MiB + 4144;
constexpr std::size_t chunks_size = 8 * MiB;
constexpr std::size_t larger_size = 12 * MiB + 11;
constexpr std::size_t long_size = 24 * MiB + 11;

constexpr Direction enc = Direction::encrypt;
constexpr Direction dec = Direction::decrypt;

const KillCase kill_cases[] = {
    {"EarlyOnOneThreadFinished", 1, 1, enc, 128, odd_size, {0.02, 0.15}, Recovery::finish, Pace::slowed},
    {"EarlyOnFourThreadsUndone", 4, 4, enc, 256, odd_size, {0.02, 0.15}, Recovery::undo, Pace::slowed},
    {"MiddleOnOneThreadUndone", 1, 4, enc, 192, chunks_size, {0.35, 0.65}, Recovery::undo, Pace::slowed},
    {"MiddleOnFourThreadsAtFullSpeedUndone", 4, 4, enc, 128, larger_size, {0.35, 0.65}, Recovery::undo, Pace::full},
    {"MiddleOnFourThreadsFinished", 4, 1, enc, 256, block_size, {0.35, 0.65}, Recovery::finish, Pace::slowed},
    {"NearTheEndOnOneThreadFinished", 1, 1, enc, 256, larger_size, {0.88, 0.97}, Recovery::finish, Pace::slowed},
    {"NearTheEndOnFourThreadsUndone", 4, 4, enc, 128, long_size, {0.86, 0.94}, Recovery::undo, Pace::slowed},
    {"AtTheProgressTextFinished", 4, 4, enc, 256, odd_size, at_progress_text, Recovery::finish, Pace::full},
    {"AtTheProgressTextUndone", 1, 1, enc, 192, block_size, at_progress_text, Recovery::undo, Pace::full},
    {"AtTheLastProgressLineFinished", 4, 4, enc, 128, odd_size, {1, 1}, Recovery::finish, Pace::full},
    {"AtTheLastProgressLineUndone", 1, 4, enc, 256, odd_size, {1, 1}, Recovery::undo, Pace::full},
    {"DecryptingEarlyUndone", 4, 1, dec, 128, odd_size, {0.02, 0.15}, Recovery::undo, Pace::slowed},
    {"DecryptingMiddleOnFourThreadsFinished", 4, 4, dec, 256, block_size, {0.3, 0.7}, Recovery::finish, Pace::slowed},
    {"DecryptingMiddleOnOneThreadUndone", 1, 1, dec, 192, chunks_size, {0.3, 0.7}, Recovery::undo, Pace::slowed},
    {"DecryptingNearTheEndFinished", 1, 4, dec, 256, odd_size, {0.88, 0.97}, Recovery::finish, Pace::slowed},
    {"DecryptingNearTheEndOnFourThreadsUndone", 4, 1, dec, 192, long_size, {0.86, 0.94}, Recovery::undo, Pace::slowed},
};

} // namespace

class KilledInPlace : public testing::TestWithParam<KillCase> {};

// The same command finishes the killed run, to OpenSSL's bytes; the command
// the other way undoes it, to the original bytes and length. A kill that
// found the file whole leaves no record, and the file is then as it was or
// finished, never anything in between.
TEST_P(KilledInPlace, TheNextRunFinishesOrUndoesIt) {
    const KillCase& c = GetParam();
    Sandbox box;
    const Command command{option_for(c.interrupted, c.bits), box.key()};
    const Subject subject = subject_for(box, command, c.size);
    const std::string file = box.new_file(subject.original);
    {
        StartedRun run(box, c.threads, command, file, file, c.pace);
        ASSERT_TRUE(await(box, run, command, c.moment)) << "the run ended before the moment to kill it";
        const Ended killed = run.end_by(SIGKILL);
        ASSERT_TRUE(killed.killed() || killed.result.status == 0) << killed.result.out;
    }
    const std::string record = box.record_of(file);
    const std::string after_kill = contents(file);
    if (!fs::exists(record)) {
        EXPECT_TRUE(whole(after_kill, subject))
            << "the kill left the file " << state_of(after_kill, subject) << ", and no record at " << record;
        expect_nothing_left(box, {name_of(file)});
        return;
    }

    const bool finish = c.recovery == Recovery::finish;
    const Command recovery = finish ? command : opposite(command);
    const Ended ended = run_to_end(box, c.recovery_threads, recovery, file, file);
    EXPECT_EQ(ended.result.status, 0);
    EXPECT_EQ(ended.result.out, finish ? finishing_out(recovery) : undoing_out(recovery));
    EXPECT_TRUE(same_bytes(contents(file), finish ? subject.finished : subject.original))
        << "the kill had left the file " << state_of(after_kill, subject);
    expect_nothing_left(box, {name_of(file)});
}

INSTANTIATE_TEST_SUITE_P(Ferncrypt, KilledInPlace, testing::ValuesIn(kill_cases),
                         [](const testing::TestParamInfo<KillCase>& info) { return info.param.name; });

namespace {

struct RecoveryKillCase {
    const char* name;
    unsigned threads;
    Recovery recovery;
};

void PrintTo(const RecoveryKillCase& c, std::ostream* os) { *os << c.name; }

} // namespace

class KilledRecovery : public testing::TestWithParam<RecoveryKillCase> {};

// The run that finishes or undoes is killed in turn, twice: the same command
// once more still ends with the file exactly finished, or exactly as it was.
TEST_P(KilledRecovery, IsTakenUpByTheNextRun) {
    const RecoveryKillCase& c = GetParam();
    Sandbox box;
    const Command command{"-e256", box.key()};
    const std::optional<Interruption> interruption = interrupt(box, c.threads, command, odd_size, {0.3, 0.6});
    ASSERT_TRUE(interruption);
    const bool finish = c.recovery == Recovery::finish;
    const Command recovery = finish ? command : opposite(command);
    const std::string& expected = finish ? interruption->subject.finished : interruption->subject.original;

    for (const Moment& moment : {at_progress_text, Moment{0.2, 0.8}}) {
        if (!fs::exists(interruption->record)) {
            break; // a recovery got to its end before its kill
        }
        StartedRun run(box, c.threads, recovery, interruption->file, interruption->file, Pace::slowed);
        if (await(box, run, recovery, moment)) {
            run.end_by(SIGKILL);
        } else {
            run.finish();
        }
    }
    if (fs::exists(interruption->record)) {
        const Ended ended = run_to_end(box, c.threads, recovery, interruption->file, interruption->file);
        EXPECT_EQ(ended.result.status, 0);
        EXPECT_TRUE(ended.result.out.ends_with(progress_text(recovery) + cli::complete_text + "\n"))
            << ended.result.out;
    }
    EXPECT_TRUE(same_bytes(contents(interruption->file), expected));
    expect_nothing_left(box, {name_of(interruption->file)});
}

INSTANTIATE_TEST_SUITE_P(Ferncrypt, KilledRecovery,
                         testing::Values(RecoveryKillCase{"FinishingOnOneThread", 1, Recovery::finish},
                                         RecoveryKillCase{"FinishingOnFourThreads", 4, Recovery::finish},
                                         RecoveryKillCase{"UndoingOnOneThread", 1, Recovery::undo},
                                         RecoveryKillCase{"UndoingOnFourThreads", 4, Recovery::undo}),
                         [](const testing::TestParamInfo<RecoveryKillCase>& info) { return info.param.name; });

// The record belongs to the file, not to its name: renamed after the kill,
// and named through a symbolic link as the input, it is finished all the same.
TEST(Ferncrypt, TheRecordFollowsTheFileToItsNewName) {
    Sandbox box;
    const Command command{"-e192", box.key()};
    const std::optional<Interruption> interruption = interrupt(box, 4, command, block_size, {0.3, 0.7});
    ASSERT_TRUE(interruption);
    const std::string renamed = box.new_path();
    fs::rename(interruption->file, renamed);
    const std::string link = box.new_path();
    fs::create_symlink(renamed, link);

    const Ended ended = run_to_end(box, 1, command, link, renamed);
    EXPECT_EQ(ended.result.status, 0);
    EXPECT_EQ(ended.result.out, finishing_out(command));
    EXPECT_TRUE(same_bytes(contents(renamed), interruption->subject.finished));
    expect_nothing_left(box, {name_of(renamed), name_of(link)});
}

// ---------------------------------------------------------------- refusals

namespace {

struct InterruptedCase {
    const char* name;
    unsigned threads;
    Direction direction;
};

void PrintTo(const InterruptedCase& c, std::ostream* os) { *os << c.name; }

std::string interrupted_name(const testing::TestParamInfo<InterruptedCase>& info) { return info.param.name; }

// Whether anything is at `path`, a link to nothing included.
bool exists_at(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

// The last line of `text`, without its line feed.
std::string last_line(std::string_view text) {
    if (text.ends_with('\n')) {
        text.remove_suffix(1);
    }
    const std::size_t feed = text.rfind('\n');
    return std::string(feed == std::string_view::npos ? text : text.substr(feed + 1));
}

const std::string& usage() {
    static const std::string text = ferncrypt({"--help"}).out;
    return text;
}

// Status 1, its reason on the last line, no usage text.
void expect_refused(const Ended& ended, const std::string& reason) {
    EXPECT_EQ(ended.result.status, 1);
    EXPECT_TRUE(last_line(ended.result.out).starts_with(cli::error_prefix + reason)) << ended.result.out;
    ASSERT_FALSE(usage().empty());
    EXPECT_EQ(ended.result.out.find(usage()), std::string::npos) << "with the usage text";
}

// A refusal that left the killed file and its record as they were.
void expect_refused_unchanged(const Sandbox& box, const Interruption& interruption, const Ended& ended,
                              const std::string& reason) {
    expect_refused(ended, reason);
    EXPECT_TRUE(same_bytes(contents(interruption.file), interruption.killed)) << "the file changed";
    EXPECT_EQ(names_in(box.runs()), interruption.runs) << "the record did not stay as it was";
}

const InterruptedCase interrupted_cases[] = {
    {"EncryptingOnOneThread", 1, Direction::encrypt},
    {"DecryptingOnFourThreads", 4, Direction::decrypt},
};

} // namespace

class InterruptedUnderAKey : public testing::TestWithParam<InterruptedCase> {};

// Another key, or the same key text at another key size, would make of the
// file what no key can undo: refused, with the two commands that finish or
// undo the 256-bit run named, the file and its record as they were. The
// right key, by descriptor this time, then still finishes it.
TEST_P(InterruptedUnderAKey, AnotherKeyOrKeySizeIsRefused) {
    const InterruptedCase& c = GetParam();
    Sandbox box;
    const std::string key = box.key();
    const Command command{option_for(c.direction, 256), key};
    const std::optional<Interruption> interruption = interrupt(box, c.threads, command, odd_size, {0.3, 0.7});
    ASSERT_TRUE(interruption);

    std::string last_byte_changed = key;
    last_byte_changed.back() = key.back() == 'a' ? 'b' : 'a';
    const std::string other = box.key();
    const struct {
        const char* what;
        Command command;
    } rows[] = {
        {"another key, encrypting", {"-e256", other}},
        {"another key, decrypting", {"-d256", other}},
        {"another key by descriptor", {command.option, other, true}},
        {"a key that differs in its last byte", {command.option, last_byte_changed}},
        {"the key's first half, zero-filled", {command.option, key.substr(0, 16)}},
        {"the key text as a 128-bit key", {"-e128", key}},
        {"the key text as a 192-bit key, the other way", {"-d192", key}},
        {"another key at another size", {option_for(c.direction, 128), other}},
    };
    for (const auto& [what, refused] : rows) {
        SCOPED_TRACE(what);
        const Ended ended = run_to_end(box, c.threads, refused, interruption->file, interruption->file);
        expect_refused_unchanged(box, *interruption, ended, cli::interrupted_other_key_failure);
        const std::string line = last_line(ended.result.out);
        EXPECT_NE(line.find("ferncrypt -e256"), std::string::npos) << line;
        EXPECT_NE(line.find("ferncrypt -d256"), std::string::npos) << line;
    }

    const Ended ended = run_to_end(box, c.threads, {command.option, key, true}, interruption->file, interruption->file);
    EXPECT_EQ(ended.result.status, 0);
    EXPECT_EQ(ended.result.out, finishing_out(command));
    EXPECT_TRUE(same_bytes(contents(interruption->file), interruption->subject.finished));
    expect_nothing_left(box, {name_of(interruption->file)});
}

INSTANTIATE_TEST_SUITE_P(Ferncrypt, InterruptedUnderAKey, testing::ValuesIn(interrupted_cases), interrupted_name);

class InterruptedAsInput : public testing::TestWithParam<InterruptedCase> {};

// A file in doubt is no input to copy from, under any key and either way:
// refused, an output that was missing is not created, one that was there
// keeps its bytes, the file and its record stay. Undoing then still works.
TEST_P(InterruptedAsInput, ANewOutputFromItIsRefused) {
    const InterruptedCase& c = GetParam();
    Sandbox box;
    const Command command{option_for(c.direction, 256), box.key()};
    const std::optional<Interruption> interruption = interrupt(box, c.threads, command, odd_size, {0.3, 0.7});
    ASSERT_TRUE(interruption);

    const std::string other = box.key();
    const struct {
        const char* what;
        Command command;
        bool output_there;
    } rows[] = {
        {"the same command", command, false},
        {"the other way", opposite(command), false},
        {"the same command by descriptor", {command.option, command.key, true}, false},
        {"another key at another size", {"-d128", other}, false},
        {"onto an output that is there", command, true},
    };
    for (const auto& [what, refused, output_there] : rows) {
        SCOPED_TRACE(what);
        const std::string out = box.new_path();
        const std::string out_before = box.bytes(chunk_size + 3);
        if (output_there) {
            write_file(out, out_before);
        }
        const Ended ended = run_to_end(box, c.threads, refused, interruption->file, out);
        expect_refused_unchanged(box, *interruption, ended, cli::interrupted_input_failure);
        if (output_there) {
            EXPECT_TRUE(same_bytes(contents(out), out_before)) << "the output changed";
            fs::remove(out);
        } else {
            EXPECT_FALSE(exists_at(out)) << "the output was created";
        }
    }

    const Ended ended = run_to_end(box, c.threads, opposite(command), interruption->file, interruption->file);
    EXPECT_EQ(ended.result.status, 0);
    EXPECT_EQ(ended.result.out, undoing_out(opposite(command)));
    EXPECT_TRUE(same_bytes(contents(interruption->file), interruption->subject.original));
    expect_nothing_left(box, {name_of(interruption->file)});
}

INSTANTIATE_TEST_SUITE_P(Ferncrypt, InterruptedAsInput, testing::ValuesIn(interrupted_cases), interrupted_name);

namespace {

enum class Change { half_length, one_block_short, one_block_longer, every_byte, around_the_interruption };

struct ChangeCase {
    const char* name;
    unsigned threads;
    Change change;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

// `killed` as someone changed it after the kill, in a way the record can
// tell: a length that is neither the original nor the zero-filled one, or
// other bytes where the record says the run was writing.
std::string changed(Sandbox& box, Change change, const Interruption& interruption) {
    const std::string& original = interruption.subject.original;
    std::string bytes = interruption.killed;
    switch (change) {
    case Change::half_length:
        bytes.resize(original.size() / 2);
        break;
    case Change::one_block_short:
        bytes.resize(original.size() - 16);
        break;
    case Change::one_block_longer: {
        const std::size_t length = zero_filled(original).size() + 16;
        bytes += box.bytes(length - bytes.size());
        break;
    }
    case Change::every_byte:
        bytes = box.bytes(bytes.size());
        break;
    case Change::around_the_interruption: {
        // One thread goes through the chunks in order: the chunk where the
        // file stops being finished, and one on each side of it.
        const std::string& finished = interruption.subject.finished;
        std::size_t first = 0;
        while (first < bytes.size() && bytes.compare(first, chunk_size, finished, first, chunk_size) == 0) {
            first += chunk_size;
        }
        const std::size_t from = first >= chunk_size ? first - chunk_size : 0;
        const std::size_t to = std::min(bytes.size(), first + 2 * chunk_size);
        bytes.replace(from, to - from, box.bytes(to - from));
        break;
    }
    }
    return bytes;
}

} // namespace

class ChangedAfterTheKill : public testing::TestWithParam<ChangeCase> {};

// A file changed since the kill no longer fits its record: both ways are
// refused before anything is written, and the record stays for the file it
// describes.
TEST_P(ChangedAfterTheKill, IsRefusedEitherWay) {
    const ChangeCase& c = GetParam();
    Sandbox box;
    const Command command{"-e256", box.key()};
    std::optional<Interruption> interruption = interrupt(box, c.threads, command, odd_size, {0.3, 0.7});
    ASSERT_TRUE(interruption);
    interruption->killed = changed(box, c.change, *interruption);
    write_file(interruption->file, interruption->killed);

    for (const Command& refused : {command, opposite(command)}) {
        SCOPED_TRACE(refused.option);
        const Ended ended = run_to_end(box, c.threads, refused, interruption->file, interruption->file);
        expect_refused_unchanged(box, *interruption, ended, cli::record_mismatch_failure);
    }
}

INSTANTIATE_TEST_SUITE_P(Ferncrypt, ChangedAfterTheKill,
                         testing::Values(ChangeCase{"HalfItsLength", 4, Change::half_length},
                                         ChangeCase{"OneBlockShort", 1, Change::one_block_short},
                                         ChangeCase{"OneBlockLonger", 4, Change::one_block_longer},
                                         ChangeCase{"EveryByteOnFourThreads", 4, Change::every_byte},
                                         ChangeCase{"EveryByteOnOneThread", 1, Change::every_byte},
                                         ChangeCase{"AroundTheInterruption", 1, Change::around_the_interruption}),
                         [](const testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- what is left, and where

namespace {

struct EndingCase {
    const char* name;
    unsigned threads;
    const char* option;
    bool in_place;
    int signal; // sent while the run is stopped in its middle; 0: none
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

} // namespace

class EndedRun : public testing::TestWithParam<EndingCase> {};

// A run that completes, or that a signal ends, leaves no record and nothing
// beside the file: in place the file is then finished or put back whole; a
// new output is never recorded, even while its run goes on, nor when SIGKILL
// ends it.
TEST_P(EndedRun, LeavesNoRecord) {
    const EndingCase& c = GetParam();
    Sandbox box;
    const Command command{c.option, box.key()};
    const Subject subject = subject_for(box, command, odd_size);
    const std::string file = box.new_file(subject.original);
    const std::string out = c.in_place ? file : box.new_path();

    StartedRun run(box, c.threads, command, file, out, c.signal != 0 ? Pace::slowed : Pace::full);
    if (c.signal != 0 && run.reach(box.draw(0.2, 0.8)) && run.stop()) {
        if (!c.in_place) {
            EXPECT_EQ(names_in(box.runs()), std::vector<std::string>{}) << "a new output's run is recorded";
        }
    }
    const Ended ended = c.signal != 0 ? run.end_by(c.signal) : run.finish();
    // A signal after the last write leaves the result: the run then completed.
    const bool completed = ended.result.status == 0 && ended.result.signal == 0;
    if (c.signal == 0) {
        EXPECT_TRUE(completed) << ended.result.out;
    } else if (!completed) {
        EXPECT_EQ(ended.result.signal, c.signal) << ended.result.out;
    }

    std::vector<std::string> beside{name_of(file)};
    if (completed) {
        EXPECT_TRUE(same_bytes(contents(out), subject.finished));
        if (!c.in_place) {
            beside.push_back(name_of(out));
        }
    } else if (c.signal == SIGKILL) {
        // The run could not remove what it had written of its output.
        if (exists_at(out)) {
            beside.push_back(name_of(out));
        }
    } else if (!c.in_place) {
        EXPECT_FALSE(exists_at(out)) << "the run left the output it created";
    }
    if (!c.in_place || !completed) {
        EXPECT_TRUE(same_bytes(contents(file), subject.original)) << "the input is not as it was";
    }
    expect_nothing_left(box, beside);
}

INSTANTIATE_TEST_SUITE_P(Ferncrypt, EndedRun,
                         testing::Values(EndingCase{"CompleteInPlaceOnOneThread", 1, "-e128", true, 0},
                                         EndingCase{"CompleteInPlaceOnFourThreads", 4, "-d256", true, 0},
                                         EndingCase{"CompleteToANewOutput", 4, "-e192", false, 0},
                                         EndingCase{"PutBackAfterSigtermOnFourThreads", 4, "-e256", true, SIGTERM},
                                         EndingCase{"PutBackAfterSigintOnOneThread", 1, "-d128", true, SIGINT},
                                         EndingCase{"NewOutputEndedBySigterm", 1, "-e256", false, SIGTERM},
                                         EndingCase{"NewOutputEndedBySigkill", 4, "-d192", false, SIGKILL}),
                         [](const testing::TestParamInfo<EndingCase>& info) { return info.param.name; });

// A second run on a file that a run is working on, in place or to a new
// output, is refused as busy: it writes nothing, and leaves the record of
// the run at work as it is, so that the first run still ends as it would
// alone, put back by SIGTERM with no record left.
TEST(Ferncrypt, ARunRefusedAsBusyLeavesTheRecordOfTheRunAtWork) {
    Sandbox box;
    const Command command{"-e256", box.key()};
    const Subject subject = subject_for(box, command, odd_size);
    const std::string file = box.new_file(subject.original);
    StartedRun first(box, 4, command, file, file, Pace::slowed);
    ASSERT_TRUE(first.reach(box.draw(0.2, 0.6)));
    ASSERT_TRUE(first.stop()) << "the run ended before it could be stopped";
    const std::string bytes = contents(file);
    const std::vector<std::string> runs = names_in(box.runs());

    const std::string out = box.new_path();
    const struct {
        const char* what;
        Command command;
        std::string out;
        const char* reason;
    } rows[] = {
        {"in place", command, file, cli::busy_failure},
        {"in place the other way", opposite(command), file, cli::busy_failure},
        {"to a new output", command, out, cli::input_busy_failure},
    };
    for (const auto& [what, second, output, reason] : rows) {
        SCOPED_TRACE(what);
        const Ended ended = run_to_end(box, 4, second, file, output);
        EXPECT_EQ(ended.result.status, 1);
        EXPECT_EQ(last_line(ended.result.out), cli::error_prefix + std::string(reason));
        EXPECT_TRUE(same_bytes(contents(file), bytes)) << "the file changed";
        EXPECT_EQ(names_in(box.runs()), runs) << "the record of the run at work changed";
        EXPECT_FALSE(exists_at(out)) << "the output was created";
    }

    const Ended ended = first.end_by(SIGTERM);
    if (ended.result.status == 0) {
        EXPECT_TRUE(same_bytes(contents(file), subject.finished)); // SIGTERM came after the last write
    } else {
        EXPECT_EQ(ended.result.signal, SIGTERM) << ended.result.out;
        EXPECT_TRUE(same_bytes(contents(file), subject.original));
    }
    expect_nothing_left(box, {name_of(file)});
}

namespace {

struct StateCase {
    const char* name;
    bool from_home; // no XDG_STATE_HOME: the record goes under $HOME/.local/state
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

// Every regular file under `folder`, by path.
std::vector<std::string> files_under(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder, error)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path().string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

class RecordPlace : public testing::TestWithParam<StateCase> {};

// The record lies at STATE/fernlock/runs/DEV-INO.run and nowhere else, STATE
// being XDG_STATE_HOME or, without it, ~/.local/state; the recovery looks for
// it there.
TEST_P(RecordPlace, IsUnderTheStateFolder) {
    Sandbox box(GetParam().from_home);
    const Command command{"-e128", box.key()};
    const std::optional<Interruption> interruption = interrupt(box, 4, command, odd_size, {0.3, 0.7});
    ASSERT_TRUE(interruption);
    const std::string unused = GetParam().from_home ? box.state() : box.home();
    EXPECT_EQ(files_under(unused), std::vector<std::string>{});
    std::vector<std::string> records = files_under(box.state_root());
    EXPECT_NE(std::find(records.begin(), records.end(), interruption->record), records.end());

    const Ended ended = run_to_end(box, 4, command, interruption->file, interruption->file);
    EXPECT_EQ(ended.result.out, finishing_out(command));
    EXPECT_TRUE(same_bytes(contents(interruption->file), interruption->subject.finished));
    expect_nothing_left(box, {name_of(interruption->file)});
}

INSTANTIATE_TEST_SUITE_P(Ferncrypt, RecordPlace,
                         testing::Values(StateCase{"XdgStateHome", false}, StateCase{"HomeLocalState", true}),
                         [](const testing::TestParamInfo<StateCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- what the record holds

namespace {

struct SecretCase {
    const char* name;
    unsigned threads;
    Direction direction;
    int bits;
    bool key_by_descriptor;
};

void PrintTo(const SecretCase& c, std::ostream* os) { *os << c.name; }

// What of the secrets shows in `bytes`: the key text, or one of the aligned
// blocks of plaintext at any offset; nothing when neither does.
std::string leak_in(const std::string& bytes, const std::string& key,
                    const std::unordered_set<std::string_view>& blocks) {
    if (bytes.find(key) != std::string::npos) {
        return "the key text";
    }
    for (std::size_t at = 0; at + 16 <= bytes.size(); ++at) {
        if (blocks.contains(std::string_view(bytes).substr(at, 16))) {
            return "a block of plaintext at byte " + std::to_string(at);
        }
    }
    return "";
}

} // namespace

class RecordContent : public testing::TestWithParam<SecretCase> {};

// Looked at while the run is stopped at three moments and after it is
// killed, no file under the state folder nor beside the file holds the key
// text or any aligned 16 bytes of the plaintext (the input of an
// encryption, the output of a decryption), which has no block twice and none
// of zeros.
TEST_P(RecordContent, HoldsNeitherKeyNorPlaintext) {
    const SecretCase& c = GetParam();
    Sandbox box;
    const Command command{option_for(c.direction, c.bits), box.key(), c.key_by_descriptor};
    const Subject subject = subject_for(box, command, larger_size, true);
    const std::string plaintext = zero_filled(c.direction == Direction::encrypt ? subject.original : subject.finished);
    std::unordered_set<std::string_view> blocks(plaintext.size() / 16);
    for (std::size_t at = 0; at < plaintext.size(); at += 16) {
        blocks.insert(std::string_view(plaintext).substr(at, 16));
    }
    const std::string used_key = command.key.substr(0, static_cast<std::size_t>(c.bits / 8));
    const std::string file = box.new_file(subject.original);

    const auto look = [&](const std::string& when) {
        for (const std::string& folder : {box.state(), box.home(), box.files()}) {
            for (const std::string& path : files_under(folder)) {
                if (path != file) {
                    const std::string leak = leak_in(contents(path), used_key, blocks);
                    EXPECT_EQ(leak, "") << path << " " << when;
                }
            }
        }
    };
    StartedRun run(box, c.threads, command, file, file, Pace::slowed);
    const std::pair<double, double> stops[] = {{0.05, 0.25}, {0.3, 0.45}, {0.5, 0.6}};
    for (const auto& [from, to] : stops) {
        if (!run.reach(box.draw(from, to)) || !run.stop()) {
            break;
        }
        look("while the run was stopped");
        run.resume();
    }
    const bool killed = run.reach(box.draw(0.65, 0.8)) && run.end_by(SIGKILL).killed();
    if (!killed) {
        run.finish();
    }
    const std::string after = contents(file);
    if (!whole(after, subject)) {
        EXPECT_TRUE(fs::exists(box.record_of(file))) << "the kill left the file in doubt and no record";
    }
    look("after the kill");
}

INSTANTIATE_TEST_SUITE_P(Ferncrypt, RecordContent,
                         testing::Values(SecretCase{"EncryptingOnOneThread", 1, enc, 128, false},
                                         SecretCase{"EncryptingOnFourThreadsByDescriptor", 4, enc, 256, true},
                                         SecretCase{"DecryptingOnFourThreads", 4, dec, 192, false},
                                         SecretCase{"DecryptingOnOneThreadByDescriptor", 1, dec, 256, true}),
                         [](const testing::TestParamInfo<SecretCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- the end line

namespace {

enum class Then {
    same_in_place,     // the command itself, in place
    opposite_in_place, // the same key the other way, in place
    other_key,         // another key, in place
    new_output,        // the command itself, to a new output
    truncated,         // the command itself, in place, on the file cut to half
    terminated,        // the command itself, in place, ended by SIGTERM in its middle
};

struct EndLineCase {
    const char* name;
    bool killed_first; // an in-place run of the command was killed in its middle first
    Then then;
    cli::run_ending ending;
};

void PrintTo(const EndLineCase& c, std::ostream* os) { *os << c.name; }

} // namespace

class EndLine : public testing::TestWithParam<EndLineCase> {};

// The last line on the progress descriptor says how the run ended; every
// line before it is a progress line.
TEST_P(EndLine, SaysHowTheRunEnded) {
    const EndLineCase& c = GetParam();
    Sandbox box;
    const Command command{"-e256", box.key()};
    std::string file;
    if (c.killed_first) {
        const std::optional<Interruption> interruption = interrupt(box, 4, command, odd_size, {0.3, 0.7});
        ASSERT_TRUE(interruption);
        file = interruption->file;
    } else {
        file = box.new_file(box.bytes(odd_size));
    }
    if (c.then == Then::truncated) {
        ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(odd_size / 2)), 0);
    }

    const Command other{"-e256", box.key()};
    const Command given = c.then == Then::opposite_in_place ? opposite(command)
                          : c.then == Then::other_key       ? other
                                                            : command;
    const std::string out = c.then == Then::new_output ? box.new_path() : file;
    StartedRun run(box, 4, given, file, out, c.then == Then::terminated ? Pace::slowed : Pace::full);
    cli::run_ending expected = c.ending;
    Ended ended{};
    if (c.then == Then::terminated) {
        ASSERT_TRUE(run.reach(box.draw(0.2, 0.8)));
        ended = run.end_by(SIGTERM);
        if (ended.result.status == 0) {
            expected = cli::run_ending::done; // SIGTERM came after the last write
        }
    } else {
        ended = run.finish();
    }

    SCOPED_TRACE(ended.result.out);
    std::string_view lines = ended.channel;
    ASSERT_TRUE(lines.ends_with('\n')) << "the channel holds: " << ended.channel;
    lines.remove_suffix(1);
    const std::size_t feed = lines.rfind('\n');
    const std::string_view last = feed == std::string_view::npos ? lines : lines.substr(feed + 1);
    const std::optional<cli::run_end> end = cli::parse_end_line(last);
    ASSERT_TRUE(end) << "the last line is " << last;
    EXPECT_EQ(cli::end_line(*end), cli::end_line({expected}));
    for (std::string_view before = feed == std::string_view::npos ? "" : lines.substr(0, feed); !before.empty();) {
        const std::size_t next = before.find('\n');
        const std::string_view line = before.substr(0, next);
        EXPECT_TRUE(cli::parse_progress_line(line)) << "a line before the end line: " << line;
        before = next == std::string_view::npos ? "" : before.substr(next + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ferncrypt, EndLine,
    testing::Values(EndLineCase{"DoneInPlace", false, Then::same_in_place, cli::run_ending::done},
                    EndLineCase{"DoneToANewOutput", false, Then::new_output, cli::run_ending::done},
                    EndLineCase{"PutBackAfterSigterm", false, Then::terminated, cli::run_ending::put_back},
                    EndLineCase{"Finished", true, Then::same_in_place, cli::run_ending::finished},
                    EndLineCase{"Undone", true, Then::opposite_in_place, cli::run_ending::undone},
                    EndLineCase{"UnchangedUnderAnotherKey", true, Then::other_key, cli::run_ending::unchanged},
                    EndLineCase{"UnchangedForANewOutput", true, Then::new_output, cli::run_ending::unchanged},
                    EndLineCase{"UnchangedWhenTheFileNoLongerFits", true, Then::truncated, cli::run_ending::unchanged}),
    [](const testing::TestParamInfo<EndLineCase>& info) { return info.param.name; });
