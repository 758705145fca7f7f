// SPDX-License-Identifier: MIT
// ferncrypt where a run can go wrong around the transform: a full disk,
// closed or redirected standard streams, devices, signals, a reader that goes
// away, core dumps and what its memory holds of the key. Each case compares
// the files' bytes before and after the run.
#include "common/files.h"
#include "ferncrypt_run.h"
#include "openssl.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

// The command line that runs ferncrypt with `args` under `sh -c script`:
// the script sees `leading` as $1... and ferncrypt's command after them.
std::vector<std::string> in_shell(const std::string& script, const std::vector<std::string>& leading,
                                  const std::vector<std::string>& args) {
    std::vector<std::string> argv{"sh", "-c", script, "sh"};
    argv.insert(argv.end(), leading.begin(), leading.end());
    for (const std::string& arg : ferncrypt_argv(args)) {
        argv.push_back(arg);
    }
    return argv;
}

bool ends_with_error(const std::string& text, const std::string& message) {
    return text.starts_with("Encrypts a file using Advanced Encryption Standard\n") &&
           text.ends_with("\n\nERROR: " + message + "\n");
}

// The expected result of encrypting `input` with "-e" and `key`.
std::string encrypted(const std::string& input, const std::string& key) {
    return openssl_ecb(Direction::encrypt, 128, key, zero_filled(input));
}

} // namespace

// A tmpfs of 1 MiB, mounted for this test process alone: unsharing the mount
// namespace keeps it from every other process on the machine.
class SmallFileSystem : public testing::Test {
protected:
    void SetUp() override {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("fernlock-test", root_.c_str(), "tmpfs", 0, "size=1M,mode=0700") != 0) {
            GTEST_SKIP() << "cannot mount a small file system here (needs CAP_SYS_ADMIN): " << std::strerror(errno);
        }
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) {
            umount2(root_.c_str(), MNT_DETACH);
        }
    }

    const ScratchDir dir_;
    const std::string root_ = dir_.path("small");
    const std::string disk_ = dir_.path(""); // on the ordinary disk
    bool mounted_ = (std::filesystem::create_directory(root_), false);
};

// Before any block is written the run finds there is no room for the whole
// result, says so without the progress text, and leaves every file as it was.
TEST_F(SmallFileSystem, NoRoomForTheResultStopsBeforeAnyWrite) {
    // 10 MiB of which 128 KiB hold data: a sparse image, 2 MiB beside it.
    const std::string sparse = root_ + "/image";
    const std::string head = pattern(64 * 1024, 3);
    const std::string middle = pattern(64 * 1024, 4);
    write_file(sparse, head);
    {
        std::fstream file(sparse, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(5 << 20);
        file.write(middle.data(), static_cast<std::streamsize>(middle.size()));
    }
    ASSERT_EQ(truncate(sparse.c_str(), 10 << 20), 0);
    const std::string sparse_bytes = read_file(sparse);
    const std::string large = disk_ + "large";
    write_file(large, pattern(2 << 20));
    const std::string existing = root_ + "/existing";
    write_file(existing, "an older file");

    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    for (const Case& c : {Case{"sparse file in place", sparse, sparse}, Case{"new output", large, root_ + "/new"},
                          Case{"existing output", large, existing}}) {
        SCOPED_TRACE(c.name);
        const bool existed = std::filesystem::exists(c.out);
        const std::string in_before = read_file(c.in);
        const std::string out_before = existed ? read_file(c.out) : "";

        const ProcessResult result = ferncrypt({"-e", "key", c.in, c.out});
        EXPECT_EQ(result.out, "ERROR: Cannot Write Output File!\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(read_file(c.in), in_before);
        ASSERT_EQ(std::filesystem::exists(c.out), existed);
        if (existed) {
            EXPECT_EQ(read_file(c.out), out_before);
        }
    }
    EXPECT_EQ(read_file(sparse), sparse_bytes);
}

namespace {

// A program of the system's, looked for where root's are kept as well as on
// PATH; empty when it is nowhere.
std::string system_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin";
    for (std::size_t at = 0; at <= folders.size();) {
        const std::size_t colon = std::min(folders.find(':', at), folders.size());
        const std::string candidate = folders.substr(at, colon - at) + "/" + name;
        if (colon > at && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        at = colon + 1;
    }
    return {};
}

struct Room {
    blkcnt_t blocks; // the file's, in 512-byte units
    timespec changed;
    fsblkcnt_t free; // the file system's free blocks
};

Room room(const std::string& path, const std::string& file_system) {
    struct stat st {};
    struct statvfs fs {};
    EXPECT_EQ(statvfs(file_system.c_str(), &fs), 0);
    return {stat(path.c_str(), &st) == 0 ? st.st_blocks : 0, st.st_mtim, fs.f_bfree};
}

// A sparse file of `size` bytes with 64 KiB of data at its start.
void make_sparse(const std::string& path, off_t size, unsigned seed) {
    write_file(path, pattern(64 * 1024, seed));
    ASSERT_EQ(truncate(path.c_str(), size), 0);
}

} // namespace

// An ext4 file system of 32 MiB on a loop device, mounted for this test
// process alone (a mount namespace of its own). Unlike tmpfs, ext4 keeps the
// blocks that a reservation refused for want of room had set aside by then.
// Needs root, a loop device and mkfs.ext4.
class SmallExt4 : public testing::Test {
protected:
    void SetUp() override {
        const std::string mkfs = system_program("mkfs.ext4");
        if (mkfs.empty()) {
            GTEST_SKIP() << "mkfs.ext4 is not installed";
        }
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            GTEST_SKIP() << "cannot mount a file system here (needs CAP_SYS_ADMIN): " << std::strerror(errno);
        }
        const std::string image = dir_.path("image");
        write_file(image, "");
        ASSERT_EQ(truncate(image.c_str(), 32 << 20), 0);
        const ProcessResult made = run({mkfs, "-q", "-F", "-b", "4096", "-m", "0", image});
        ASSERT_EQ(made.status, 0) << made.err;
        const ProcessResult mounted = run({"mount", "-o", "loop", image, root_});
        if (mounted.status != 0) {
            GTEST_SKIP() << "cannot mount a loop device here: " << mounted.err;
        }
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_ && umount2(root_.c_str(), 0) != 0) {
            umount2(root_.c_str(), MNT_DETACH);
        }
    }

    const ScratchDir dir_;
    const std::string root_ = dir_.path("small");
    const std::string disk_ = dir_.path(""); // on the ordinary disk
    bool mounted_ = (std::filesystem::create_directory(root_), false);
};

// Sparse files of 64 MiB whose holes need more room than the file system has:
// ext4 sets aside all it finds room for, then refuses. The run gives it all
// back before it says so: every file takes the space it took, with its bytes
// and its time of change, and the file system has its room again.
TEST_F(SmallExt4, AReservationRefusedPartwayGivesBackWhatItSetAside) {
    constexpr off_t size = 64 << 20;
    std::random_device seed;
    const std::string input = disk_ + "input";
    ASSERT_NO_FATAL_FAILURE(make_sparse(input, size, 51));
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    for (const Case& c :
         {Case{"sparse file in place", root_ + "/in-place", root_ + "/in-place"},
          Case{"sparse output that existed", input, root_ + "/existing"}, Case{"new output", input, root_ + "/new"}}) {
        SCOPED_TRACE(c.name);
        if (c.out != root_ + "/new") {
            ASSERT_NO_FATAL_FAILURE(make_sparse(c.out, size, 52));
        }
        const bool existed = std::filesystem::exists(c.out);
        const std::string bytes = existed ? read_file(c.out) : "";
        const Room before = room(c.out, root_);

        const ProcessResult result =
            ferncrypt_with({"XDG_STATE_HOME=" + disk_ + "state"}, {"-e", "key " + std::to_string(seed()), c.in, c.out});
        EXPECT_EQ(result.out, "ERROR: Cannot Write Output File!\n");
        EXPECT_EQ(result.status, 1);
        const Room after = room(c.out, root_);
        // The file system's own bookkeeping of extents may keep a block or two.
        EXPECT_LE(after.blocks, before.blocks + 16 * 8) << "blocks taken before: " << before.blocks;
        EXPECT_GE(after.free + 16, before.free) << "free blocks before: " << before.free;
        ASSERT_EQ(std::filesystem::exists(c.out), existed);
        if (existed) {
            EXPECT_TRUE(read_file(c.out) == bytes) << "the bytes changed";
            EXPECT_EQ(after.changed.tv_sec, before.changed.tv_sec);
            EXPECT_EQ(after.changed.tv_nsec, before.changed.tv_nsec);
        }
        std::filesystem::remove(c.out);
    }
}

namespace {

struct StreamCase {
    const char* name;
    const char* closing; // the shell's redirections that close descriptors
    bool in_place;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

const StreamCase stream_cases[] = {
    {"Input", "<&-", false},
    {"Output", ">&-", false},
    {"InputAndOutput", "<&- >&-", false},
    {"AllThree", "<&- >&- 2>&-", false},
    {"AllThreeInPlace", "<&- >&- 2>&-", true},
};

} // namespace

class ClosedStandardStreams : public testing::TestWithParam<StreamCase> {};

// A file opened on a closed descriptor 1 would receive the texts among its
// blocks.
TEST_P(ClosedStandardStreams, LeaveTheFilesTheirBlocksAlone) {
    const StreamCase& c = GetParam();
    const ScratchDir dir;
    const std::string input = pattern(100000);
    write_file(dir.path("in"), input);
    const std::string out = c.in_place ? dir.path("in") : dir.path("out");

    const ProcessResult result =
        run(in_shell(std::string("\"$@\" ") + c.closing, {}, {"-e", "key", dir.path("in"), out}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(out), encrypted(input, "key"));
    if (!c.in_place) {
        EXPECT_EQ(read_file(dir.path("in")), input);
    }
}

INSTANTIATE_TEST_SUITE_P(Ferncrypt, ClosedStandardStreams, testing::ValuesIn(stream_cases),
                         [](const testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

// A closed descriptor named as the key's or the progress's is refused as any
// other that cannot serve, though it is open on /dev/null by then: an empty
// key from there would encrypt with zero bytes.
TEST(Ferncrypt, AClosedStandardDescriptorIsNoChannel) {
    const ScratchDir dir;
    write_file(dir.path("in"), pattern(1000));
    const struct {
        const char* closing;
        std::vector<std::string> args;
        std::string message;
    } rows[] = {
        {"<&-", {"--key-fd=0", "-e", dir.path("in"), dir.path("out")}, "Cannot Read Key!"},
        {"2>&-", {"--progress-fd=2", "-e", "key", dir.path("in"), dir.path("out")}, "Cannot Write Progress!"},
    };
    for (const auto& [closing, args, message] : rows) {
        SCOPED_TRACE(message);
        const ProcessResult result = run(in_shell(std::string("\"$@\" ") + closing, {}, args));
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(result.out.ends_with(std::string("\nERROR: ") + message + "\n")) << result.out;
        EXPECT_FALSE(std::filesystem::exists(dir.path("out")));
    }
}

// /dev/stdout names the file that standard output is redirected to: blocks
// and texts would go into one file. It is refused as an output, appending to
// or in place; the file only gains the report.
TEST(Ferncrypt, StandardOutputAsTheOutputIsRefused) {
    const ScratchDir dir;
    const std::string input = pattern(1000);
    write_file(dir.path("in"), input);
    for (const bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "in place" : "a separate file");
        const std::string log = in_place ? dir.path("in") : dir.path("log");
        const std::string before = in_place ? input : "earlier lines\n";
        write_file(log, before);

        const ProcessResult result =
            run(in_shell("log=$1; shift; \"$@\" >>\"$log\"", {log}, {"-e", "key", dir.path("in"), "/dev/stdout"}));
        EXPECT_EQ(result.status, 1);
        const std::string after = read_file(log);
        ASSERT_TRUE(after.starts_with(before)) << "the file's bytes were written over";
        EXPECT_TRUE(ends_with_error(after.substr(before.size()), "Cannot Initialize Output File!")) << after;
    }
}

// strace records every file the run opens: a device must be refused by what
// its path names, before anything opens it.
TEST(Ferncrypt, DevicesAreRefusedWithoutBeingOpened) {
    const ScratchDir dir;
    write_file(dir.path("in"), pattern(40));
    ASSERT_EQ(symlink("/dev/null", dir.path("link").c_str()), 0);
    struct Case {
        std::string in;
        std::string out;
        const char* message;
        std::string device; // the path never to be opened
    };
    for (const Case& c : {Case{"/dev/zero", dir.path("out"), "Cannot Initialize Input File!", "/dev/zero"},
                          Case{dir.path("in"), "/dev/null", "Cannot Initialize Output File!", "/dev/null"},
                          Case{dir.path("in"), dir.path("link"), "Cannot Initialize Output File!", dir.path("link")}}) {
        const std::string& device = c.device;
        SCOPED_TRACE(device);
        const std::string log = dir.path("strace.log");
        const ProcessResult result = run({"strace", "-e", "trace=open,openat,openat2", "-o", log, "-E",
                                          "ASAN_OPTIONS=detect_leaks=0", ferncrypt_path, "-e", "key", c.in, c.out});
        ASSERT_TRUE(std::filesystem::exists(log)) << "is strace installed (tools/install-deps)? " << result.err;
        EXPECT_TRUE(ends_with_error(result.out, c.message)) << result.out;
        EXPECT_EQ(result.status, 1);
        std::ifstream calls(log);
        for (std::string line; std::getline(calls, line);) {
            EXPECT_EQ(line.find("\"" + device + "\""), std::string::npos) << line;
        }
        EXPECT_EQ(read_file(dir.path("in")), pattern(40));
        EXPECT_FALSE(std::filesystem::exists(dir.path("out")));
    }
}

namespace {

struct SignalCase {
    const char* name;
    int signal;
    Output output;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

const SignalCase signal_cases[] = {
    {"InterruptRemovesTheFileItMade", SIGINT, Output::missing},
    {"InterruptKeepsAnOutputThatExisted", SIGINT, Output::existing},
    {"InterruptKeepsTheFileInPlace", SIGINT, Output::in_place},
    {"TerminateRemovesTheFileItMade", SIGTERM, Output::missing},
    {"TerminateKeepsAnOutputThatExisted", SIGTERM, Output::existing},
    {"TerminateKeepsTheFileInPlace", SIGTERM, Output::in_place},
    {"HangUpRemovesTheFileItMade", SIGHUP, Output::missing},
    {"HangUpKeepsAnOutputThatExisted", SIGHUP, Output::existing},
    {"HangUpKeepsTheFileInPlace", SIGHUP, Output::in_place},
    {"QuitRemovesTheFileItMade", SIGQUIT, Output::missing},
    {"QuitKeepsAnOutputThatExisted", SIGQUIT, Output::existing},
    {"QuitKeepsTheFileInPlace", SIGQUIT, Output::in_place},
    {"User1RemovesTheFileItMade", SIGUSR1, Output::missing},
    {"User1KeepsAnOutputThatExisted", SIGUSR1, Output::existing},
    {"User1KeepsTheFileInPlace", SIGUSR1, Output::in_place},
    {"User2RemovesTheFileItMade", SIGUSR2, Output::missing},
    {"User2KeepsAnOutputThatExisted", SIGUSR2, Output::existing},
    {"User2KeepsTheFileInPlace", SIGUSR2, Output::in_place},
    {"AlarmRemovesTheFileItMade", SIGALRM, Output::missing},
    {"AlarmKeepsAnOutputThatExisted", SIGALRM, Output::existing},
    {"AlarmKeepsTheFileInPlace", SIGALRM, Output::in_place},
};

// Whether the file at `path` holds zero bytes only, read a piece at a time.
bool all_zero(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string piece(1 << 20, '\0');
    while (file.read(piece.data(), static_cast<std::streamsize>(piece.size())) || file.gcount() > 0) {
        const auto count = static_cast<std::size_t>(file.gcount());
        if (piece.find_first_not_of('\0') < count) {
            return false;
        }
    }
    return true;
}

// Whether the file takes no more blocks than its length needs, give or take
// the file system's own bookkeeping (a large file's extent blocks count too):
// far less than the 512 MiB a run over the large input sets aside.
testing::AssertionResult holds_no_blocks_past_its_end(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    const off_t needed = (st.st_size + st.st_blksize - 1) / st.st_blksize * st.st_blksize;
    if (st.st_blocks * 512 <= needed + (1 << 20)) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << st.st_blocks * 512 << " bytes taken for " << st.st_size;
}

// The size and time of the last change: the large input is too large to
// compare byte by byte in every case, and a write would change its time.
struct FileMark {
    off_t size;
    timespec changed;
    bool operator==(const FileMark& other) const {
        return size == other.size && changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

FileMark mark(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return {st.st_size, st.st_mtim};
}

} // namespace

class EndingSignal : public testing::TestWithParam<SignalCase> {};

// The signal waits while the run is stopped halfway, and is taken when it
// goes on. In place the file is put back as it was (the large input is all
// zeros); an output that existed gets back the blocks set aside for it.
TEST_P(EndingSignal, EndsTheRunByThatSignal) {
    const SignalCase& c = GetParam();
    const ScratchDir dir;
    const std::string in = dir.path("in");
    ASSERT_NO_FATAL_FAILURE(make_large_input(in));
    const std::string out = c.output == Output::in_place ? in : dir.path("out");
    if (c.output == Output::existing) {
        write_file(out, "an older file");
    }
    const FileMark in_before = mark(in);

    Process process(ferncrypt_argv({"-e", "key", in, out}));
    ASSERT_NO_FATAL_FAILURE(stop_after_progress(process));
    ASSERT_EQ(kill(process.pid(), c.signal), 0);
    ASSERT_EQ(kill(process.pid(), SIGCONT), 0);
    const ProcessResult result = process.finish();
    EXPECT_EQ(result.signal, c.signal) << "status " << result.status;
    EXPECT_EQ(result.out, "Encrypting...");
    EXPECT_EQ(std::filesystem::exists(out), c.output != Output::missing);
    if (c.output == Output::in_place) {
        EXPECT_EQ(mark(in).size, in_before.size);
        EXPECT_TRUE(all_zero(in)) << "the file is not as it was";
    } else {
        EXPECT_EQ(mark(in), in_before);
    }
    if (c.output == Output::existing) {
        EXPECT_TRUE(holds_no_blocks_past_its_end(out));
    }
}

INSTANTIATE_TEST_SUITE_P(Ferncrypt, EndingSignal, testing::ValuesIn(signal_cases),
                         [](const testing::TestParamInfo<SignalCase>& info) { return info.param.name; });

// nohup and background jobs start a program with these signals ignored: the
// run must then outlive them, and so with every other ending signal ignored
// (the shell takes their numbers). It ends at the read failure made for it.
TEST(Ferncrypt, SignalsIgnoredAtTheStartStayIgnored) {
    const ScratchDir dir;
    const std::string in = dir.path("in");
    ASSERT_NO_FATAL_FAILURE(make_large_input(in));
    std::string ignored;
    for (const int sig : cli::ending_signals()) {
        ignored += ' ' + std::to_string(sig);
    }
    const std::vector<std::string> environment = environment_with({"XDG_STATE_HOME=" + dir.path("state")});
    Process process(in_shell("trap ''" + ignored + "; exec \"$@\"", {}, {"-e", "key", in, dir.path("out")}),
                    RLIM_INFINITY, &environment);
    ASSERT_NO_FATAL_FAILURE(stop_after_progress(process));
    for (const int sig : cli::ending_signals()) {
        ASSERT_EQ(kill(process.pid(), sig), 0);
    }
    ASSERT_EQ(truncate(in.c_str(), 0), 0);
    ASSERT_EQ(kill(process.pid(), SIGCONT), 0);
    const ProcessResult result = process.finish();
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.out, "Encrypting...\nERROR: Cannot Read Input File!\n");
    EXPECT_EQ(result.status, 1);
}

// Standard output is a pipe whose reader is gone before the run starts, as in
// `ferncrypt ... | :`: every text fails to be written, the file is still
// transformed whole. The shell reports ferncrypt's status on its own output.
TEST(Ferncrypt, AReaderThatWentAwayDoesNotStopTheTransform) {
    const ScratchDir dir;
    const std::string input = pattern(8 << 20);
    write_file(dir.path("in"), input);
    int gone[2];
    ASSERT_EQ(pipe(gone), 0);
    close(gone[0]);
    const std::string script = "\"$@\" >&" + std::to_string(gone[1]) + "; echo \"$?\"";
    const ProcessResult result = run(in_shell(script, {}, {"-e", "key", dir.path("in"), dir.path("out")}));
    close(gone[1]);
    EXPECT_EQ(result.out, "0\n");
    EXPECT_EQ(read_file(dir.path("out")), encrypted(input, "key"));
}

namespace {

// Counts where `needle` occurs in the memory of the stopped process `pid`:
// every mapping it can write to, its stack and heap included. Nothing when
// its stack cannot be read: reading another process's memory needs
// CAP_SYS_PTRACE once that process has turned core dumps off.
std::optional<std::size_t> copies_in_memory(pid_t pid, const std::string& needle) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream maps(proc + "/maps");
    std::ifstream mem(proc + "/mem", std::ios::binary);
    std::size_t copies = 0;
    bool stack_read = false;
    for (std::string line; std::getline(maps, line);) {
        unsigned long start = 0;
        unsigned long end = 0;
        char permissions[5] = {};
        // The sanitizer build reserves terabytes for its shadow memory, which
        // holds no copy of anything the program stores.
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, permissions) != 3 || permissions[0] != 'r' ||
            permissions[1] != 'w' || end - start > (1ul << 30)) {
            continue;
        }
        std::string data(end - start, '\0');
        mem.clear();
        mem.seekg(static_cast<std::streamoff>(start));
        if (!mem.read(data.data(), static_cast<std::streamsize>(data.size()))) {
            continue;
        }
        stack_read = stack_read || line.ends_with("[stack]");
        for (auto at = data.find(needle); at != std::string::npos; at = data.find(needle, at + 1)) {
            ++copies;
        }
    }
    return stack_read ? std::optional(copies) : std::nullopt;
}

struct KeyCase {
    const char* option;
    std::size_t key_bytes;
    std::size_t copies;           // round key 0 is the key; decryption's schedule starts with it too
    bool from_descriptor = false; // --key-fd, not the argument
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.option << (c.from_descriptor ? " from a descriptor" : ""); }

const KeyCase key_cases[] = {{"-e", 16, 1},       {"-d", 16, 2},       {"-e256", 32, 1},       {"-d256", 32, 1},
                             {"-e", 16, 1, true}, {"-d", 16, 2, true}, {"-e256", 32, 1, true}, {"-d256", 32, 1, true}};

// Whether every thread of the stopped process `pid` stopped in a system
// call (a read or a write, the fault shim's sleep before one, the look for a
// signal, or waiting for the others): then none is inside a whole-run
// operation, whose round keys are in use in its own frame until it returns.
// Nothing when that cannot be read, for the same reason as its memory.
std::optional<bool> stopped_between_chunks(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream syscall(task.path() / "syscall");
        long number = -1;
        if (!(syscall >> number)) {
            return std::nullopt;
        }
        if (number != SYS_pread64 && number != SYS_pwrite64 && number != SYS_clock_nanosleep &&
            number != SYS_rt_sigtimedwait && number != SYS_futex) {
            return false;
        }
    }
    return error ? std::nullopt : std::optional(true);
}

} // namespace

class KeyInMemory : public testing::TestWithParam<KeyCase> {};

// A copy the key setup leaves on the stack would outlive it for the whole
// run: between chunks, only the schedule may hold the key's bytes. Stops land
// anywhere, so the run is stopped until three have landed between chunks.
TEST_P(KeyInMemory, OnlyTheScheduleHoldsTheKey) {
    const KeyCase& c = GetParam();
    const ScratchDir dir;
    const std::string in = dir.path("in");
    ASSERT_NO_FATAL_FAILURE(make_large_input(in));
    const std::string key = "Zq#7vLp!Xr9@Tm2$Wk5^Hb8&Jd3*Nf6(Gc1)";

    // A second thread, whose stack must hold no more than the first's. Their
    // reads and writes are slowed down, so that both are nearly always
    // between chunks, even in the slow sanitizer build.
    const std::vector<std::string> environment =
        environment_with(with_fault_shim({"FERNCRYPT_THREADS=2", "FERNLOCK_SLOW_IO=1000"}));
    write_file(dir.path("key"), key + "\n");
    const Inherited key_file(dir.path("key"), O_RDONLY);
    Process process(ferncrypt_argv(c.from_descriptor ? std::vector<std::string>{key_file.option("--key-fd="), c.option,
                                                                                in, dir.path("out")}
                                                     : std::vector<std::string>{c.option, key, in, dir.path("out")}),
                    RLIM_INFINITY, &environment);
    ASSERT_NO_FATAL_FAILURE(stop_after_progress(process, c.option[1] == 'e' ? "Encrypting..." : "Decrypting..."));
    int between_chunks = 0;
    for (int stop = 0; stop < 200 && between_chunks < 3; ++stop) {
        if (stop > 0) {
            ASSERT_NO_FATAL_FAILURE(resume_briefly(process));
        }
        const std::optional<bool> between = stopped_between_chunks(process.pid());
        if (between == false) {
            continue;
        }
        const std::optional<std::size_t> copies =
            between ? copies_in_memory(process.pid(), key.substr(0, c.key_bytes)) : std::nullopt;
        if (!copies) {
            GTEST_SKIP() << "cannot read another process's memory here (needs CAP_SYS_PTRACE)";
        }
        EXPECT_EQ(*copies, c.copies) << "stop " << stop;
        ++between_chunks;
    }
    EXPECT_EQ(between_chunks, 3) << "the run never stopped between chunks";
}

INSTANTIATE_TEST_SUITE_P(Ferncrypt, KeyInMemory, testing::ValuesIn(key_cases),
                         [](const testing::TestParamInfo<KeyCase>& info) {
                             return std::string(info.param.option[1] == 'e' ? "Encrypt" : "Decrypt") +
                                    std::to_string(info.param.key_bytes * 8) +
                                    (info.param.from_descriptor ? "FromDescriptor" : "");
                         });

// Ctrl-\ asks for a core dump, which would hold the key and the file's
// content. The shell lifts the core size limit and sets the folder the core
// would be written to (core_pattern "core"); the kernel reports in the exit
// status whether a core was dumped anywhere, a pipe to a handler included.
TEST(Ferncrypt, ACoreDumpAskedForMidRunLeavesNoCoreWithTheKey) {
    const ScratchDir dir;
    const std::string in = dir.path("in");
    ASSERT_NO_FATAL_FAILURE(make_large_input(in));
    const std::string key = "Zq#7vLp!Xr9@Tm2$Wk5^Hb8&Jd3*Nf6(";
    Process process(in_shell("cd \"$1\" && ulimit -c unlimited && shift && exec \"$@\"", {dir.path("")},
                             {"-e256", key, in, dir.path("out")}));
    ASSERT_NO_FATAL_FAILURE(stop_after_progress(process));
    ASSERT_EQ(kill(process.pid(), SIGQUIT), 0);
    ASSERT_EQ(kill(process.pid(), SIGCONT), 0);
    const ProcessResult result = process.finish();
    EXPECT_EQ(result.signal, SIGQUIT);
    EXPECT_FALSE(result.core_dumped);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path(""))) {
        if (entry.path().filename().string().starts_with("core")) {
            EXPECT_EQ(read_file(entry.path().string()).find(key), std::string::npos) << entry.path();
            ADD_FAILURE() << "a core file was written: " << entry.path();
        }
    }
}

// Another user's file in a folder that everyone may write to and whose sticky
// bit keeps files their owners' (/tmp): someone may have put it under the
// name this run writes to. It is refused as an output, in place too, as the
// kernel refuses a shell's `>` there, and nothing is written to it.
TEST(Ferncrypt, AnotherUsersFileInAStickyFolderIsNoOutput) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "making a file of another user's needs root";
    }
    const ScratchDir dir;
    const std::string shared = dir.path("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    write_file(dir.path("in"), pattern(1000));
    const std::string theirs = shared + "/theirs";
    write_file(theirs, "another user's bytes");
    ASSERT_EQ(chmod(theirs.c_str(), 0666), 0);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    const std::vector<std::string> settings{"XDG_STATE_HOME=" + dir.path("state")};
    for (const std::string& input : {dir.path("in"), theirs}) {
        SCOPED_TRACE(input == theirs ? "in place" : "a new output");
        const ProcessResult result = ferncrypt_with(settings, {"-e", "key", input, theirs});
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(result.out.ends_with("ERROR: Cannot Initialize Output File!\n")) << result.out;
        EXPECT_EQ(read_file(theirs), "another user's bytes");
    }
    // One's own file there is an output as any other.
    const std::string mine = shared + "/mine";
    write_file(mine, "");
    EXPECT_EQ(ferncrypt_with(settings, {"-e", "key", dir.path("in"), mine}).status, 0);
}
