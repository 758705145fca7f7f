// SPDX-License-Identifier: MIT
// ferncrypt's private channel: the key read from a descriptor gives the bytes
// the key argument gives, progress goes only where it is asked to and reaches
// the end, and the memory that holds key and plaintext is locked where the
// lock limit allows, with the same output where it does not.
#include "common/files.h"
#include "ferncrypt_run.h"
#include "openssl.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string encrypted_text = "Encrypting...Complete!\n";

// Every length from none to past the longest key, each with and without the
// line feed that `echo` and `<<<` add, under every key size and both
// directions: the same bytes, and the same texts, as the argument form.
TEST(KeyDescriptor, GivesTheKeyTheArgumentGives) {
    const ScratchDir dir;
    const std::string in = dir.path("in");
    write_file(in, pattern(100, 3));
    const std::string alphabet = "Kq7!vLp Xr9@Tm2$Wk5^Hb8&Jd3*Nf6(Gc1)zZ";
    for (const char* option : {"-e", "-e192", "-e256", "-d", "-d24", "-d32"}) {
        for (std::size_t length = 0; length <= 34; ++length) {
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
// one, is part of the key.
TEST(KeyDescriptor, OnlyOneFinalLineFeedIsDropped) {
    const ScratchDir dir;
    const std::string in = dir.path("in");
    const std::string data = pattern(64, 5);
    write_file(in, data);
    const struct {
        std::string text;
        std::string key;
    } rows[] = {{"k\n\n", "k\n"}, {"\n", ""}, {"a\nb", "a\nb"}, {"a\nb\n", "a\nb"}, {"k\r\n", "k\r"}};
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

} // namespace
