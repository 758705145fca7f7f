// SPDX-License-Identifier: MIT
// ferncrypt when files fail it, what the process list shows of the key, and
// how many system calls the transform costs.
#include "common/files.h"
#include "ferncrypt_run.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct WriteFailureCase {
    const char* name;
    std::size_t input_size;
    rlim_t file_size_limit;
    Output output;
};

void PrintTo(const WriteFailureCase& c, std::ostream* os) { *os << c.name; }

// 200000 bytes of a 1 MiB file fail while its first chunk is written; 30000
// bytes of 40000, the whole file in one short chunk, in its only write.
const WriteFailureCase write_failure_cases[] = {
    {"WhileWritingRemovesTheFileItMade", 1 << 20, 200000, Output::missing},
    {"OfOneShortChunkRemovesTheFileItMade", 40000, 30000, Output::missing},
    {"KeepsAnOutputThatExisted", 1 << 20, 200000, Output::existing},
    {"OfOneShortChunkKeepsAnOutputThatExisted", 40000, 30000, Output::existing},
    {"KeepsTheFileInPlace", 1 << 20, 200000, Output::in_place},
};

struct OpenFailureCase {
    const char* name;
    const char* input;  // {in}: a regular file; {dir}, {fifo}, {socket}: those in the scratch folder
    const char* output; // {out}: a regular file's path, not there yet
    const char* message;
};

void PrintTo(const OpenFailureCase& c, std::ostream* os) { *os << c.name; }

const OpenFailureCase open_failure_cases[] = {
    {"DirectoryAsInput", "{dir}", "{out}", "Cannot Initialize Input File!"},
    {"FifoAsInput", "{fifo}", "{out}", "Cannot Initialize Input File!"},
    {"SocketAsInput", "{socket}", "{out}", "Cannot Initialize Input File!"},
    {"DeviceAsInput", "/dev/zero", "{out}", "Cannot Initialize Input File!"},
    {"DirectoryAsOutput", "{in}", "{dir}", "Cannot Initialize Output File!"},
    {"FifoAsOutput", "{in}", "{fifo}", "Cannot Initialize Output File!"},
    {"DeviceAsOutput", "{in}", "/dev/null", "Cannot Initialize Output File!"},
};

std::string substitute(std::string arg, const ScratchDir& dir) {
    if (arg.size() > 2 && arg.front() == '{' && arg.back() == '}') {
        const std::string name = arg.substr(1, arg.size() - 2);
        return name == "dir" ? dir.path("") : dir.path(name);
    }
    return arg;
}

} // namespace

class WriteFailure : public testing::TestWithParam<WriteFailureCase> {};

TEST_P(WriteFailure, StopsWithAnErrorLineAndNoCompletion) {
    const WriteFailureCase& c = GetParam();
    const ScratchDir dir;
    const std::string input = pattern(c.input_size);
    write_file(dir.path("in"), input);
    const std::string out = c.output == Output::in_place ? dir.path("in") : dir.path("out");
    if (c.output == Output::existing) {
        write_file(out, "");
    }

    const ProcessResult result = ferncrypt({"-e", "key", dir.path("in"), out}, c.file_size_limit);
    EXPECT_EQ(result.out, "Encrypting...\nERROR: Cannot Write Output File!\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(std::filesystem::exists(out), c.output != Output::missing);
    if (c.output == Output::in_place) {
        EXPECT_EQ(std::filesystem::file_size(out), input.size());
    }
    if (c.output != Output::missing) {
        // The blocks set aside for the whole result are given back past
        // what was written.
        struct stat st {};
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        const off_t needed = (st.st_size + st.st_blksize - 1) / st.st_blksize * st.st_blksize;
        EXPECT_LE(st.st_blocks * 512, needed) << st.st_size << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Ferncrypt, WriteFailure, testing::ValuesIn(write_failure_cases),
                         [](const testing::TestParamInfo<WriteFailureCase>& info) { return info.param.name; });

class OpenFailure : public testing::TestWithParam<OpenFailureCase> {};

// Only regular files are opened, and opening never waits: a FIFO without a
// writer or reader would otherwise hang the run until the helper kills it.
TEST_P(OpenFailure, ReportsTheFileAndTouchesNothing) {
    const OpenFailureCase& c = GetParam();
    const ScratchDir dir;
    const std::string input = pattern(40);
    write_file(dir.path("in"), input);
    ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0600), 0);
    const int sock = bind_unix_socket(dir.path("socket"));

    const ProcessResult result = ferncrypt({"-e", "key", substitute(c.input, dir), substitute(c.output, dir)});
    close(sock);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.starts_with("Encrypts a file using Advanced Encryption Standard\n")) << result.out;
    EXPECT_TRUE(result.out.ends_with("\n\nERROR: " + std::string(c.message) + "\n")) << result.out;
    EXPECT_EQ(read_file(dir.path("in")), input);
    EXPECT_FALSE(std::filesystem::exists(dir.path("out")));
}

INSTANTIATE_TEST_SUITE_P(Ferncrypt, OpenFailure, testing::ValuesIn(open_failure_cases),
                         [](const testing::TestParamInfo<OpenFailureCase>& info) { return info.param.name; });

class ReadFailure : public testing::TestWithParam<Output> {};

// The input shrinks under a run that is stopped halfway: the bytes it still
// has to read are gone when it goes on.
TEST_P(ReadFailure, StopsWithAnErrorLineAndNoCompletion) {
    const ScratchDir dir;
    const std::string in = dir.path("in");
    ASSERT_NO_FATAL_FAILURE(make_large_input(in));
    const std::string out = GetParam() == Output::in_place ? in : dir.path("out");
    if (GetParam() == Output::existing) {
        write_file(out, "");
    }

    Process process(ferncrypt_argv({"-e", "key", in, out}));
    ASSERT_NO_FATAL_FAILURE(stop_after_progress(process));
    ASSERT_EQ(truncate(in.c_str(), 0), 0);
    ASSERT_EQ(kill(process.pid(), SIGCONT), 0);
    const ProcessResult result = process.finish();
    EXPECT_EQ(result.out, "Encrypting...\nERROR: Cannot Read Input File!\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(std::filesystem::exists(out), GetParam() != Output::missing);
}

std::string read_failure_name(const testing::TestParamInfo<Output>& info) {
    const char* names[] = {"RemovesTheFileItMade", "KeepsAnOutputThatExisted", "KeepsTheFileInPlace"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Ferncrypt, ReadFailure, testing::Values(Output::missing, Output::existing, Output::in_place),
                         read_failure_name);

// The run is stopped while it works, and its arguments are read as other
// users see them.
TEST(Ferncrypt, KeyTextIsGoneFromTheProcessListDuringTheTransform) {
    const ScratchDir dir;
    const std::string in = dir.path("in");
    const std::string out = dir.path("out");
    ASSERT_NO_FATAL_FAILURE(make_large_input(in));
    const std::string key = "correct horse battery staple";

    Process process(ferncrypt_argv({"-e256", key, in, out}));
    ASSERT_NO_FATAL_FAILURE(stop_after_progress(process));

    const std::string cmdline = read_file("/proc/" + std::to_string(process.pid()) + "/cmdline");
    using namespace std::string_literals;
    EXPECT_EQ(cmdline, ferncrypt_path + "\0-e256\0"s + std::string(key.size(), '\0') + '\0' + in + '\0' + out + '\0');
}

// strace -y names each descriptor's file, so the program's own reads and
// writes are told apart from the loader's and the standard output's. The
// program works in chunks of 256 KiB, each read and written in one call at
// its offset, on every thread (-f) however many there are.
TEST(Ferncrypt, OneReadAndOneWritePerChunk) {
    const ScratchDir dir;
    const std::size_t size = 5 * 1024 * 1024 + 1234;
    write_file(dir.path("in"), pattern(size));
    const std::string in = std::filesystem::canonical(dir.path("in")).string();
    const std::string out = std::filesystem::canonical(dir.path("")).string() + "/out";
    const std::string log = dir.path("strace.log");

    // LeakSanitizer cannot run under ptrace; the sanitizer build's leak check
    // is left to the other tests.
    const ProcessResult result =
        run({"strace", "-f", "-y", "-e", "trace=read,write,pread64,pwrite64", "-o", log, "-E",
             "ASAN_OPTIONS=detect_leaks=0", "-E", "FERNCRYPT_THREADS=3", ferncrypt_path, "-e", "key", in, out});
    ASSERT_EQ(result.status, 0) << "is strace installed (tools/install-deps)? " << result.err;

    std::size_t reads = 0;
    std::size_t writes = 0;
    std::ifstream calls(log);
    for (std::string line; std::getline(calls, line);) {
        // Each line starts with the thread's id.
        const std::string call = line.substr(line.find_first_not_of("0123456789 "));
        if ((call.starts_with("read(") || call.starts_with("pread64(")) &&
            call.find("<" + in + ">") != std::string::npos) {
            ++reads;
        }
        if ((call.starts_with("write(") || call.starts_with("pwrite64(")) &&
            call.find("<" + out + ">") != std::string::npos) {
            ++writes;
        }
    }
    const std::size_t chunks = (size + chunk_size - 1) / chunk_size;
    EXPECT_EQ(reads, chunks);
    EXPECT_EQ(writes, chunks);
}
