// SPDX-License-Identifier: MIT
// ferncrypt's private channel: the key read from a descriptor gives the bytes
// the key argument gives, progress goes only where it is asked to and reaches
// the end, and the memory that holds key and plaintext is locked where the
// lock limit allows, with the same output where it does not. A reader that
// never reads holds up neither the run nor its signals; no key is taken by
// mistake, nor shown as it is typed; neither descriptor may be the file.
#include "aes.h"
#include "channel_lines.h"
#include "common/files.h"
#include "ferncrypt_run.h"
#include "openssl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string encrypted_text = "Encrypting...Complete!\n";

// Every length from one byte to past the longest key, each with and without
// the line feed that `echo` and `<<<` add, under every key size and both
// directions: the same bytes, and the same texts, as the argument form. No
// key at all is refused (NoKeyIsTakenByMistake).
TEST(KeyDescriptor, GivesTheKeyTheArgumentGives) {
    const ScratchDir dir;
    const std::string in = dir.path("in");
    write_file(in, pattern(100, 3));
    const std::string alphabet = "Kq7!vLp Xr9@Tm2$Wk5^Hb8&Jd3*Nf6(Gc1)zZ";
    for (const char* option : {"-e", "-e192", "-e256", "-d", "-d24", "-d32"}) {
        for (std::size_t length = 1; length <= 34; ++length) {
            const std::string key = alphabet.substr(0, length);
            const ProcessResult by_argument = ferncrypt({option, key, in, dir.path("by-argument")});
            ASSERT_EQ(by_argument.status, 0) << by_argument.out;
            for (const char* end : {"", "\n"}) {
                SCOPED_TRACE(std::string(option) + " key of " + std::to_string(length) +
                             (*end ? " and a line feed" : ""));
                write_file(dir.path("key"), key + end);
                const Inherited key_file(dir.path("key"), O_RDONLY);
                const ProcessResult by_descriptor =
                    ferncrypt({key_file.option("--key-fd="), option, in, dir.path("by-descriptor")});
                EXPECT_EQ(by_descriptor.status, 0);
                EXPECT_EQ(by_descriptor.out, by_argument.out);
                EXPECT_EQ(by_descriptor.err, "");
                EXPECT_EQ(read_file(dir.path("by-descriptor")), read_file(dir.path("by-argument")));
                std::remove(dir.path("by-descriptor").c_str());
            }
            std::remove(dir.path("by-argument").c_str());
        }
    }
}

// Only one line feed at the very end is dropped: one before it, or a second
// one, is part of the key. A line feed alone is no key (NoKeyIsTakenByMistake).
TEST(KeyDescriptor, OnlyOneFinalLineFeedIsDropped) {
    const ScratchDir dir;
    const std::string in = dir.path("in");
    const std::string data = pattern(64, 5);
    write_file(in, data);
    const struct {
        std::string text;
        std::string key;
    } rows[] = {{"k\n\n", "k\n"}, {"a\nb", "a\nb"}, {"a\nb\n", "a\nb"}, {"k\r\n", "k\r"}};
    for (const auto& [text, key] : rows) {
        SCOPED_TRACE(testing::PrintToString(text));
        write_file(dir.path("key"), text);
        const Inherited key_file(dir.path("key"), O_RDONLY);
        ASSERT_EQ(ferncrypt({key_file.option("--key-fd="), "-e256", in, dir.path("out")}).status, 0);
        EXPECT_EQ(read_file(dir.path("out")), openssl_ecb(Direction::encrypt, 256, key, data));
        std::remove(dir.path("out").c_str());
    }
}

// Lines "DONE TOTAL" that grow to the whole input, at most one per thousandth
// and one at the end; standard output is what it always is.
TEST(ProgressDescriptor, ReportsUpToTheEndAndOnlyThere) {
    const ScratchDir dir;
    const std::string in = dir.path("in");
    const std::size_t size = 7 * chunk_size + 5;
    write_file(in, pattern(size, 7));
    const Inherited progress(dir.path("progress"), O_WRONLY | O_CREAT | O_TRUNC);
    const ProcessResult result = ferncrypt({progress.option("--progress-fd="), "-e", "key", in, dir.path("out")});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, encrypted_text);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(dir.path("out")), openssl_ecb(Direction::encrypt, 128, "key", zero_filled(pattern(size, 7))));

    std::istringstream lines(read_file(dir.path("progress")));
    std::vector<unsigned long long> done;
    unsigned long long count = 0;
    unsigned long long total = 0;
    while (lines >> count >> total) {
        EXPECT_EQ(total, size);
        done.push_back(count);
    }
    ASSERT_EQ(done.size(), 8u) << "one line per chunk";
    for (std::size_t i = 0; i < done.size(); ++i) {
        EXPECT_EQ(done[i], std::min<unsigned long long>((i + 1) * chunk_size, size));
    }
}

// On several threads the chunks end in any order, and the one thread that
// reports counts what all have written: never back, and the whole at the end.
TEST(ProgressDescriptor, GrowsToTheEndOnSeveralThreads) {
    const ScratchDir dir;
    const std::string in = dir.path("in");
    const std::size_t size = 40 * chunk_size + 5;
    write_file(in, pattern(size, 3));
    const Inherited progress(dir.path("progress"), O_WRONLY | O_CREAT | O_TRUNC);
    const ProcessResult result =
        ferncrypt_with({"FERNCRYPT_THREADS=3"}, {progress.option("--progress-fd="), "-e", "key", in, in});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, encrypted_text);

    std::istringstream lines(read_file(dir.path("progress")));
    unsigned long long count = 0;
    unsigned long long total = 0;
    unsigned long long last = 0;
    while (lines >> count >> total) {
        EXPECT_EQ(total, size);
        EXPECT_GT(count, last) << "a count that does not grow";
        last = count;
    }
    EXPECT_EQ(last, size);
}

// A key and progress together, both on one descriptor that reads and writes,
// as the window hands them over; and progress asked for with the key as an
// argument.
TEST(ProgressDescriptor, GoesWithEitherFormOfTheKey) {
    const ScratchDir dir;
    const std::string in = dir.path("in");
    write_file(in, pattern(48, 9));
    write_file(dir.path("channel"), "secret\n");
    {
        const Inherited channel(dir.path("channel"), O_RDWR);
        const ProcessResult result =
            ferncrypt({channel.option("--key-fd="), channel.option("--progress-fd="), "-d256", in, dir.path("out")});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "Decrypting...Complete!\n");
    }
    // The last line says how the run ended.
    EXPECT_EQ(read_file(dir.path("channel")), "secret\n48 48\nEND done\n");
    EXPECT_EQ(read_file(dir.path("out")), openssl_ecb(Direction::decrypt, 256, "secret", pattern(48, 9)));

    const Inherited progress(dir.path("progress"), O_WRONLY | O_CREAT | O_TRUNC);
    EXPECT_EQ(ferncrypt({progress.option("--progress-fd="), "-e", "k", in, dir.path("other")}).out, encrypted_text);
    EXPECT_EQ(read_file(dir.path("progress")), "48 48\nEND done\n");
}

std::string report(const std::string& message) {
    const ProcessResult usage = ferncrypt({"--help"});
    return usage.out + "\nERROR: " + message + "\n";
}

// Refused before any file is opened, with the usage text, as the other
// argument failures are.
TEST(KeyDescriptor, RefusalsBeforeAnyFileIsOpened) {
    const ScratchDir dir;
    const std::string in = dir.path("in");
    write_file(in, "data");
    const std::string out = dir.path("out");
    const Inherited folder(dir.path(""), O_RDONLY | O_DIRECTORY);
    const Inherited read_only(in, O_RDONLY);
    const struct {
        std::vector<std::string> args;
        std::string message;
    } rows[] = {
        {{"--key-fd=", "-e", in, out}, "Cannot Read Key!"},
        {{"--key-fd=x", "-e", in, out}, "Cannot Read Key!"},
        {{"--key-fd=-1", "-e", in, out}, "Cannot Read Key!"},
        {{"--key-fd=99", "-e", in, out}, "Cannot Read Key!"},
        {{folder.option("--key-fd="), "-e", in, out}, "Cannot Read Key!"},
        {{"--progress-fd=99", "-e", "k", in, out}, "Cannot Write Progress!"},
        {{read_only.option("--progress-fd="), "-e", "k", in, out}, "Cannot Write Progress!"},
        {{read_only.option("--key-fd="), "-e", "k", in, out}, "Must have 3 arguments after --key-fd!"},
        {{read_only.option("--key-fd="), "-e", in}, "Must have 3 arguments after --key-fd!"},
        {{read_only.option("--key-fd="), "-x", in, out}, "Must Specify Direction: --encrypt --decrypt"},
        {{read_only.option("--key-fd="), read_only.option("--key-fd="), "-e", in, out},
         "Must have 3 arguments after --key-fd!"},
    };
    for (const auto& [args, message] : rows) {
        SCOPED_TRACE(testing::PrintToString(args));
        const ProcessResult result = ferncrypt(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, report(message));
        EXPECT_EQ(result.err, "");
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

// The kB of memory locked by the stopped process `pid`.
long locked_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmLck:")) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// The chunk, which holds plaintext before or after its transform, and the
// key schedule stay out of swap while the file is transformed. On one
// thread, whose one chunk is there from the start: more threads start only
// as the transform does.
TEST(LockedMemory, ChunksAndScheduleAreLockedDuringTheRun) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer turns mlock into a call that locks nothing";
#endif
    const ScratchDir dir;
    const std::string in = dir.path("in");
    ASSERT_NO_FATAL_FAILURE(make_large_input(in));
    const std::vector<std::string> environment = environment_with({"FERNCRYPT_THREADS=1"});
    Process process(ferncrypt_argv({"-e256", "key", in, dir.path("out")}), RLIM_INFINITY, &environment);
    ASSERT_NO_FATAL_FAILURE(stop_after_progress(process));
    EXPECT_GE(locked_kib(process.pid()), long(chunk_size / 1024 + 4));
}

// Where no memory may be locked, the run goes on unlocked and says nothing
// more. As root the lock limit does not bind, so the run is nobody's there.
TEST(LockedMemory, ALockLimitOfNothingChangesNoOutput) {
    const ScratchDir dir;
    ASSERT_EQ(chmod(dir.path("").c_str(), 0777), 0);
    const std::string in = dir.path("in");
    write_file(in, pattern(3 * chunk_size + 7, 11));
    ASSERT_EQ(chmod(in.c_str(), 0644), 0);
    std::vector<std::string> argv{ferncrypt_path, "-d192", "key", in, dir.path("out")};
    // setpriv last, so that the one program started as nobody is ferncrypt,
    // which setpriv may still reach in a build tree under a private folder.
    if (geteuid() == 0) {
        argv.insert(argv.begin(), {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    }
    argv.insert(argv.begin(), {"prlimit", "--memlock=0:0"});
    const ProcessResult result = run(argv);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Decrypting...Complete!\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(dir.path("out")),
              openssl_ecb(Direction::decrypt, 192, "key", zero_filled(pattern(3 * chunk_size + 7, 11))));
}

// `data` zero-filled to whole blocks, each encrypted on its own under the key
// that `key_text` makes: its first bits/8 bytes, filled up with zero bytes.
std::string encrypted_under(const std::string& key_text, unsigned long bits, const std::string& data) {
    std::string key = key_text.substr(0, bits / 8);
    key.resize(bits / 8, '\0');
    aes cipher;
    cipher.key(reinterpret_cast<const unsigned char*>(key.data()), bits, aes::for_encrypt);
    std::string result = zero_filled(data);
    auto* bytes = reinterpret_cast<unsigned char*>(result.data());
    for (std::size_t at = 0; at < result.size(); at += 16) {
        cipher.encrypt(bytes + at, bytes + at);
    }
    return result;
}

// Whether the file at `path` is `block` over and over, read a piece at a time.
bool holds_only(const std::string& path, const std::string& block) {
    std::string piece;
    for (int i = 0; i < 65536; ++i) {
        piece += block;
    }
    std::ifstream file(path, std::ios::binary);
    std::string read_back(piece.size(), '\0');
    while (file.read(read_back.data(), static_cast<std::streamsize>(read_back.size())) || file.gcount() > 0) {
        const auto count = static_cast<std::size_t>(file.gcount());
        if (count % block.size() != 0 || read_back.compare(0, count, piece, 0, count) != 0) {
            return false;
        }
    }
    return true;
}

const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

// A pipe whose ends close when this goes. Both are closed on exec but the one
// handed to ferncrypt (inherit).
class Pipe {
public:
    Pipe() {
        if (pipe2(ends_, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe");
        }
    }
    ~Pipe() {
        close_end(ends_[0]);
        close_end(ends_[1]);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int read_end() const { return ends_[0]; }
    int write_end() const { return ends_[1]; }
    // One page, the least a pipe holds: a writer finds it full after a page,
    // or as soon as it holds anything, by poll.
    bool hold_one_page() const { return fcntl(ends_[1], F_SETPIPE_SZ, static_cast<int>(page)) == int(page); }
    void inherit(int end) const { fcntl(end, F_SETFD, 0); }
    void close_read() { close_end(ends_[0]); }
    void close_write() { close_end(ends_[1]); }

private:
    static void close_end(int& fd) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
    int ends_[2] = {-1, -1};
};

// The usage text, an empty line and the refusal, as the argument refusals print.
std::string refusal_in(const ScratchDir& dir, const std::string& message) {
    return ferncrypt_with(with_state(dir), {"--help"}).out + "\nERROR: " + message + "\n";
}

// What a slip of the hand gives for a key: an option one place late, in the
// key's place, and a descriptor that gives nothing (an empty pipe, /dev/null,
// a file or a line feed from a mistyped variable). Each would encrypt under a
// public or an all-zero key; each is refused, the file in place as it was.
TEST(KeyDescriptor, NoKeyIsTakenByMistake) {
    const ScratchDir dir;
    const std::string file = dir.path("file");
    const std::string data = pattern(5000, 13);
    write_file(dir.path("empty"), "");
    write_file(dir.path("line feed"), "\n");
    const Inherited empty_file(dir.path("empty"), O_RDONLY);
    const Inherited line_feed(dir.path("line feed"), O_RDONLY);
    const Inherited null_device("/dev/null", O_RDONLY);
    Pipe empty_pipe;
    empty_pipe.inherit(empty_pipe.read_end());
    empty_pipe.close_write();
    const std::string empty_pipe_option = "--key-fd=" + std::to_string(empty_pipe.read_end());
    const struct {
        const char* name;
        std::vector<std::string> args;
    } rows[] = {
        {"--key-fd one place late", {"-e256", "--key-fd=0", file, file}},
        {"--key-fd late, after --progress-fd", {"--progress-fd=1", "-e256", "--key-fd=0", file, file}},
        {"--progress-fd in the key's place", {"-e", "--progress-fd=1", file, file}},
        {"a descriptor of many digits", {"-d192", "--key-fd=000000000000000000000000000003", file, file}},
        {"an empty pipe", {empty_pipe_option, "-e256", file, file}},
        {"/dev/null", {null_device.option("--key-fd="), "-e256", file, file}},
        {"an empty file", {empty_file.option("--key-fd="), "-d", file, file}},
        {"a line feed alone", {line_feed.option("--key-fd="), "-e", file, file}},
    };
    const std::string expected = refusal_in(dir, "Cannot Read Key!");
    for (const auto& [name, args] : rows) {
        SCOPED_TRACE(name);
        write_file(file, data);
        const ProcessResult result = ferncrypt_with(with_state(dir), args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, expected);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file(file), data);
        EXPECT_TRUE(no_record_left(dir));
    }
}

// Any other key text is the key itself, near misses and the empty text
// included (an all-zero key, as always).
TEST(KeyArgument, AnyOtherTextIsTheKeyItself) {
    const ScratchDir dir;
    const std::string in = dir.path("in");
    const std::string data = pattern(3000, 21);
    write_file(in, data);
    for (const char* key :
         {"", "--key-fd=", "--key-fd=x", "--key-fd=-1", "--key-fd=+3", "--key-fd=3 ", " --key-fd=3", "--key-fd=3x",
          "--key-fd", "--progress-fd=", "--Key-fd=3", "--key-fd=0x1", "-e", "--help"}) {
        SCOPED_TRACE(testing::PrintToString(key));
        const std::string out = dir.path("out");
        const ProcessResult result = ferncrypt_with(with_state(dir), {"-e256", key, in, out});
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_EQ(result.out, encrypted_text);
        EXPECT_EQ(read_file(out), encrypted_under(key, 256, data));
        std::filesystem::remove(out);
    }
}

// A key typed, or sent by a slow writer, comes in several reads: all of them
// make the key. Through a pipe of one page, which poll finds writable again
// only once it is empty, each byte is sent once ferncrypt has taken the one
// before: every read gets one byte.
TEST(KeyDescriptor, TakesAKeyThatComesInPieces) {
    const ScratchDir dir;
    const std::string in = dir.path("in");
    const std::string data = pattern(3 * chunk_size + 9, 17);
    write_file(in, data);
    const std::string key = "one byte at a time, 32 of them!!";
    Pipe pipe;
    ASSERT_TRUE(pipe.hold_one_page());
    pipe.inherit(pipe.read_end());
    const std::vector<std::string> environment = environment_with(with_state(dir));
    Process process(ferncrypt_argv({"--key-fd=" + std::to_string(pipe.read_end()), "-e256", in, dir.path("out")}),
                    RLIM_INFINITY, &environment);
    pipe.close_read();
    for (const char byte : key + "\n") {
        ASSERT_EQ(write(pipe.write_end(), &byte, 1), 1);
        pollfd taken{pipe.write_end(), POLLOUT, 0};
        ASSERT_EQ(poll(&taken, 1, 60'000), 1) << "ferncrypt did not take the key's byte " << byte;
        ASSERT_EQ(taken.revents, POLLOUT) << "ferncrypt went away before the whole key";
    }
    pipe.close_write();
    const ProcessResult result = process.finish();
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, encrypted_text);
    EXPECT_EQ(read_file(dir.path("out")), encrypted_under(key, 256, data));
}

// A pseudo-terminal: the master is the test's, the slave ferncrypt's key
// descriptor, as when a person types the key.
class Terminal {
public:
    Terminal() : master_(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
            // Inherited by the ferncrypt started next.
            slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
        }
    }
    ~Terminal() {
        for (const int fd : {master_, slave_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool opened() const { return slave_ >= 0; }
    int master() const { return master_; }
    int slave() const { return slave_; }
    // The slave's settings, which the master reads too.
    termios settings() const {
        termios now{};
        tcgetattr(master_, &now);
        return now;
    }
    // What the terminal has shown (echoed) so far, taken.
    std::string shown() const {
        std::string text;
        char buffer[256];
        for (;;) {
            pollfd ready{master_, POLLIN, 0};
            if (poll(&ready, 1, 0) != 1 || (ready.revents & POLLIN) == 0) {
                return text;
            }
            const ssize_t count = read(master_, buffer, sizeof buffer);
            if (count <= 0) {
                return text;
            }
            text.append(buffer, static_cast<std::size_t>(count));
        }
    }

private:
    int master_;
    int slave_ = -1;
};

// Typed on a terminal, as `read -s` has it: no echo while ferncrypt waits for
// the key, and the terminal as it was once it has read it.
TEST(KeyDescriptor, ATerminalDoesNotEchoTheKey) {
    const ScratchDir dir;
    const std::string in = dir.path("in");
    const std::string data = pattern(1000, 23);
    write_file(in, data);
    Terminal terminal;
    ASSERT_TRUE(terminal.opened()) << "no pseudo-terminal: " << std::strerror(errno);
    const termios before = terminal.settings();
    ASSERT_NE(before.c_lflag & ECHO, 0u);
    ASSERT_NE(before.c_lflag & ICANON, 0u);
    const std::vector<std::string> environment = environment_with(with_state(dir));
    Process process(ferncrypt_argv({"--key-fd=" + std::to_string(terminal.slave()), "-e", in, dir.path("out")}),
                    RLIM_INFINITY, &environment);
    // A terminal's settings give no word when they change: looked at until
    // echo goes off, which ferncrypt does before it reads.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while ((terminal.settings().c_lflag & ECHO) != 0 && std::chrono::steady_clock::now() < deadline) {
        usleep(1000);
    }
    ASSERT_EQ(terminal.settings().c_lflag & ECHO, 0u) << "echo still on while ferncrypt waits for the key";
    const std::string key = "typed by hand";
    const std::string typed = key + "\n" + static_cast<char>(before.c_cc[VEOF]);
    ASSERT_EQ(write(terminal.master(), typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    const ProcessResult result = process.finish();
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, encrypted_text);
    EXPECT_EQ(read_file(dir.path("out")), encrypted_under(key, 128, data));
    EXPECT_EQ(terminal.settings().c_lflag, before.c_lflag) << "the terminal was not set back";
    EXPECT_EQ(terminal.shown().find(key), std::string::npos) << "the key was echoed";
}

// A descriptor open on the input or the output: progress lines would be
// written over the file's first blocks or after its end, a key would be the
// file's own first bytes. Each is refused as a file that cannot be used,
// before anything is read: every file as it was, and no record.
TEST(ChannelOnTheFile, IsRefused) {
    const ScratchDir dir;
    const std::string in = dir.path("in");
    const std::string out = dir.path("out");
    const std::string data = pattern(3 * chunk_size + 1, 29);
    const std::string older = pattern(5000, 31);
    enum class Target { in_place, new_output, existing_output };
    const struct {
        const char* name;
        const char* option;
        const char* opened; // the file the descriptor is open on: in, out or link (a hard link to in)
        int flags;
        Target target;
        const char* message;
    } rows[] = {
        {"progress read-write on the file in place", "--progress-fd=", "in", O_RDWR, Target::in_place,
         "Cannot Initialize Output File!"},
        {"progress appended to the file in place", "--progress-fd=", "in", O_WRONLY | O_APPEND, Target::in_place,
         "Cannot Initialize Output File!"},
        {"key read from the file in place", "--key-fd=", "in", O_RDONLY, Target::in_place,
         "Cannot Initialize Output File!"},
        {"progress on another name of the file in place", "--progress-fd=", "link", O_WRONLY | O_APPEND,
         Target::in_place, "Cannot Initialize Output File!"},
        {"key read from another name of the file in place", "--key-fd=", "link", O_RDONLY, Target::in_place,
         "Cannot Initialize Output File!"},
        {"progress appended to the input", "--progress-fd=", "in", O_WRONLY | O_APPEND, Target::new_output,
         "Cannot Initialize Input File!"},
        {"key read from the input", "--key-fd=", "in", O_RDONLY, Target::new_output, "Cannot Initialize Input File!"},
        {"progress over an existing output", "--progress-fd=", "out", O_RDWR, Target::existing_output,
         "Cannot Initialize Output File!"},
        {"key read from an existing output", "--key-fd=", "out", O_RDONLY, Target::existing_output,
         "Cannot Initialize Output File!"},
    };
    for (const auto& [name, option, opened, flags, target, message] : rows) {
        SCOPED_TRACE(name);
        write_file(in, data);
        std::filesystem::remove(out);
        std::filesystem::remove(dir.path("link"));
        ASSERT_EQ(link(in.c_str(), dir.path("link").c_str()), 0);
        if (target == Target::existing_output) {
            write_file(out, older);
        }
        const Inherited descriptor(dir.path(opened), flags);
        ASSERT_GE(descriptor.fd(), 0);
        const std::string& output = target == Target::in_place ? in : out;
        std::vector<std::string> args{descriptor.option(option), "-e"};
        if (std::string_view(option) == "--progress-fd=") {
            args.push_back("key");
        }
        args.insert(args.end(), {in, output});
        const ProcessResult result = ferncrypt_with(with_state(dir), args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, refusal_in(dir, message));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file(in), data);
        EXPECT_EQ(std::filesystem::exists(out), target == Target::existing_output);
        if (target == Target::existing_output) {
            EXPECT_EQ(read_file(out), older);
        }
        EXPECT_TRUE(no_record_left(dir));
    }
}

// The far end of a progress descriptor that the test holds and never reads
// while the run lasts: a pipe of one page, or a socket with the least send
// buffer, which a writer that waits finds full after a few lines.
enum class Reader { pipe, socket };

class UnreadChannel {
public:
    explicit UnreadChannel(Reader kind) {
        int ends[2] = {-1, -1};
        if (kind == Reader::pipe) {
            held_ = pipe2(ends, O_CLOEXEC) == 0 &&
                    fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(page)) == static_cast<int>(page);
            reader_ = ends[0];
            writer_ = ends[1];
        } else {
            held_ = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0;
            const int least = 1;
            held_ = held_ && setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &least, sizeof least) == 0;
            writer_ = ends[0];
            reader_ = ends[1];
        }
        // The ferncrypt started next inherits its end.
        held_ = held_ && fcntl(writer_, F_SETFD, 0) == 0;
    }
    ~UnreadChannel() {
        let_go();
        if (reader_ >= 0) {
            close(reader_);
        }
    }
    UnreadChannel(const UnreadChannel&) = delete;
    UnreadChannel& operator=(const UnreadChannel&) = delete;

    bool held() const { return held_; }
    std::string option() const { return "--progress-fd=" + std::to_string(writer_); }

    // Once ferncrypt has its end: the reader then sees the channel's end
    // when ferncrypt's goes.
    void let_go() {
        if (writer_ >= 0) {
            close(writer_);
            writer_ = -1;
        }
    }

    // What the pipe holds, left in it for the writer to find.
    std::string peek() const {
        int copy[2];
        if (pipe2(copy, O_CLOEXEC) != 0) {
            return {};
        }
        const ssize_t copied = tee(reader_, copy[1], 1 << 16, SPLICE_F_NONBLOCK);
        std::string content(static_cast<std::size_t>(std::max<ssize_t>(copied, 0)), '\0');
        const ssize_t count = content.empty() ? 0 : read(copy[0], content.data(), content.size());
        close(copy[0]);
        close(copy[1]);
        content.resize(static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
        return content;
    }

    // Everything it holds, up to its end.
    std::string take_all() const {
        std::string text;
        char buffer[4096];
        ssize_t count;
        while ((count = read(reader_, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(count));
        }
        return text;
    }

private:
    int reader_ = -1;
    int writer_ = -1;
    bool held_ = false;
};

// Every line that got through is whole: a progress line, or the end line last.
void expect_whole_lines(const std::string& text) {
    std::istringstream lines(text);
    bool ended = false;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_FALSE(ended) << "a line after the end line: " << line;
        ended = cli::parse_end_line(line).has_value();
        EXPECT_TRUE(ended || cli::parse_progress_line(line)) << "a torn line: " << line;
    }
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "a torn last line";
}

struct UnreadCase {
    const char* name;
    Reader reader;
    int threads;
};

void PrintTo(const UnreadCase& c, std::ostream* os) { *os << c.name; }

const UnreadCase unread_cases[] = {
    {"PipeOneThread", Reader::pipe, 1},
    {"PipeFourThreads", Reader::pipe, 4},
    {"SocketOneThread", Reader::socket, 1},
    {"SocketFourThreads", Reader::socket, 4},
};

} // namespace

class UnreadProgress : public testing::TestWithParam<UnreadCase> {};

// Many more lines than the channel holds: those that do not fit at once are
// dropped, and the run, in place, completes as if nobody had asked.
TEST_P(UnreadProgress, HoldsNothingUp) {
    const UnreadCase& c = GetParam();
    const ScratchDir dir;
    const std::string file = dir.path("file");
    // Large enough that the thread that reports, which on four threads
    // transforms only a quarter of the chunks, has more lines than a page.
    ASSERT_NO_FATAL_FAILURE(make_large_input(file));
    UnreadChannel channel(c.reader);
    ASSERT_TRUE(channel.held());
    const std::vector<std::string> environment =
        environment_with(with_state(dir, {"FERNCRYPT_THREADS=" + std::to_string(c.threads)}));
    Process process(ferncrypt_argv({channel.option(), "-e", "unread", file, file}), RLIM_INFINITY, &environment);
    channel.let_go();
    const ProcessResult result = process.finish();
    EXPECT_EQ(result.status, 0) << "a run that waits for its reader is killed at the time limit";
    EXPECT_EQ(result.out, encrypted_text);
    EXPECT_TRUE(holds_only(file, encrypted_under("unread", 128, std::string(16, '\0'))));
    EXPECT_TRUE(no_record_left(dir));
    expect_whole_lines(channel.take_all());
}

INSTANTIATE_TEST_SUITE_P(Ferncrypt, UnreadProgress, testing::ValuesIn(unread_cases),
                         [](const testing::TestParamInfo<UnreadCase>& info) { return info.param.name; });

namespace {

// Until the pipe's page has no room for a line as long as the last one in it.
// The counts only grow, so no later line is shorter: a writer that waits for
// room waits there for good, and cannot take a signal. The pipe gives no word
// when it grows: it is looked at until then.
void wait_until_no_line_fits(const UnreadChannel& channel, const Process& process) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string held = channel.peek();
        if (!held.empty() && held.back() == '\n') {
            const std::size_t start = held.find_last_of('\n', held.size() - 2);
            const std::size_t last_line = held.size() - (start == std::string::npos ? 0 : start + 1);
            if (held.size() + last_line > page) {
                return;
            }
        }
        siginfo_t ended{};
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(process.pid()), &ended, WEXITED | WNOHANG | WNOWAIT), 0);
        ASSERT_EQ(ended.si_pid, 0) << "ferncrypt ended before the pipe was full";
        usleep(1000);
    }
    FAIL() << "the pipe was never full";
}

} // namespace

class UnreadProgressThreads : public testing::TestWithParam<int> {};

// The pipe is full, and the run goes on: SIGTERM is taken between chunks as
// ever, the file is put back, and the process ends by it, on one thread as on
// four. The run's I/O is slowed, so that it is still going on when the pipe
// is found full.
TEST_P(UnreadProgressThreads, TheRunStillTakesItsSignals) {
    const ScratchDir dir;
    const std::string file = dir.path("file");
    ASSERT_NO_FATAL_FAILURE(make_large_input(file));
    const off_t size = std::filesystem::file_size(file);
    UnreadChannel channel(Reader::pipe);
    ASSERT_TRUE(channel.held());
    const std::vector<std::string> environment = environment_with(
        with_fault_shim(with_state(dir, {"FERNCRYPT_THREADS=" + std::to_string(GetParam()), "FERNLOCK_SLOW_IO=2000"})));
    Process process(ferncrypt_argv({channel.option(), "-e", "unread", file, file}), RLIM_INFINITY, &environment);
    channel.let_go();
    ASSERT_NO_FATAL_FAILURE(wait_until_no_line_fits(channel, process));
    ASSERT_EQ(kill(process.pid(), SIGTERM), 0);
    const ProcessResult result = process.finish();
    EXPECT_EQ(result.signal, SIGTERM) << "status " << result.status << ": " << result.out;
    EXPECT_EQ(result.out, "Encrypting...");
    EXPECT_EQ(static_cast<off_t>(std::filesystem::file_size(file)), size);
    EXPECT_TRUE(holds_only(file, std::string(16, '\0'))) << "the file is not as it was";
    EXPECT_TRUE(no_record_left(dir));
    expect_whole_lines(channel.take_all());
}

INSTANTIATE_TEST_SUITE_P(Ferncrypt, UnreadProgressThreads, testing::Values(1, 4),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + (info.param == 1 ? "Thread" : "Threads");
                         });

// In place over several windows of the record: the counts only grow, none is
// told twice, and the last before the end line is the whole file.
TEST(ProgressDescriptor, InPlaceCountsGrowAcrossTheRecordsWindows) {
    const ScratchDir dir;
    const std::string file = dir.path("file");
    ASSERT_NO_FATAL_FAILURE(make_large_input(file, (off_t{64} << 20) + 3 * chunk_size + 5));
    {
        const Inherited progress(dir.path("progress"), O_WRONLY | O_CREAT | O_TRUNC);
        const ProcessResult result = ferncrypt_with({"XDG_STATE_HOME=" + dir.path("state")},
                                                    {progress.option("--progress-fd="), "-e", "k", file, file});
        ASSERT_EQ(result.status, 0) << result.out;
    }
    std::istringstream lines(read_file(dir.path("progress")));
    std::string line;
    std::uint64_t last = 0;
    std::uint64_t total = 0;
    bool any = false;
    while (std::getline(lines, line) && !line.starts_with("END ")) {
        const std::optional<cli::run_progress> progress = cli::parse_progress_line(line);
        ASSERT_TRUE(progress) << line;
        EXPECT_TRUE(!any || progress->done > last) << "told again or back: " << line << " after " << last;
        last = progress->done;
        total = progress->total;
        any = true;
    }
    EXPECT_EQ(line, "END done");
    EXPECT_TRUE(any);
    EXPECT_EQ(last, total);
}
