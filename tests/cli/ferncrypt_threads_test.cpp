// SPDX-License-Identifier: MIT
// ferncrypt on several threads and on each engine it can be limited to: the
// same bytes as OpenSSL's and as one thread's, and failures reported as one
// thread would report them.
#include "aes.h"
#include "aes_engine.h"
#include "common/files.h"
#include "ferncrypt_run.h"
#include "openssl.h"
#include "processors.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

namespace {

const aes_engine* built_engine(const std::string& name) {
    for (const aes_engine* engine : aes_engines()) {
        if (name == engine->name) {
            return engine;
        }
    }
    return nullptr;
}

std::string threads(unsigned count) { return "FERNCRYPT_THREADS=" + std::to_string(count); }

} // namespace

class Threads : public testing::TestWithParam<std::tuple<unsigned, Output>> {};

// Lengths around a chunk and its multiples, more chunks than threads and
// fewer, a count of chunks no thread count divides; both directions. The
// first run has one thread, whose result the others must match.
TEST_P(Threads, MatchOneThreadAndOpenSsl) {
    const auto [count, output] = GetParam();
    const ScratchDir dir;
    for (const std::size_t length :
         {chunk_size - 1, chunk_size + 1, 2 * chunk_size, 3 * chunk_size + 17, 7 * chunk_size + 5}) {
        for (const auto& [option, direction] :
             {std::pair("-e256", Direction::encrypt), {"-d192", Direction::decrypt}}) {
            SCOPED_TRACE(std::to_string(length) + " bytes, " + option);
            const std::string input = pattern(length, static_cast<unsigned>(length));
            const std::string expected =
                openssl_ecb(direction, direction == Direction::encrypt ? 256 : 192, "threads", zero_filled(input));
            for (const unsigned t : {1u, count}) {
                write_file(dir.path("in"), input);
                const std::string out = output == Output::in_place ? dir.path("in") : dir.path("out");
                std::filesystem::remove(dir.path("out"));
                if (output == Output::existing) {
                    write_file(out, pattern(length + 100, 9));
                }
                const ProcessResult result = ferncrypt_with({threads(t)}, {option, "threads", dir.path("in"), out});
                ASSERT_EQ(result.status, 0) << result.out;
                EXPECT_EQ(result.err, "");
                const std::string written = read_file(out);
                EXPECT_EQ(written.substr(0, expected.size()), expected) << t << " threads";
                if (output == Output::existing) {
                    EXPECT_EQ(written.substr(expected.size()), pattern(length + 100, 9).substr(expected.size()));
                } else {
                    EXPECT_EQ(written.size(), expected.size());
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ferncrypt, Threads,
                         testing::Combine(testing::Values(2u, 3u, 4u),
                                          testing::Values(Output::missing, Output::existing, Output::in_place)));

// What a single thread meets first is what is reported, whichever thread
// meets its failure first.
struct FailureCase {
    const char* name;
    const char* read_fails_at;  // in chunks, or empty
    const char* write_fails_at; // in chunks, or empty
    const char* message;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

const FailureCase failure_cases[] = {
    {"WriteInTheMiddle", "", "5", cli::write_failure},
    {"ReadInTheMiddle", "5", "", cli::read_failure},
    {"LowerWriteAfterAHigherRead", "9", "5", cli::write_failure},
    {"LowerReadAfterAHigherWrite", "5", "9", cli::read_failure},
};

std::string chunk_offset(const char* chunk) { return std::to_string(std::stoul(chunk) * chunk_size); }

class ChunkFailure : public testing::TestWithParam<std::tuple<FailureCase, Output, Direction>> {};

// 16 chunks and a partial block on three threads. The failing chunk waits
// until chunks past it are written, or until the other failure has happened:
// a created output is then removed, and a file in place is put back whole,
// the chunks past the failing one included.
TEST_P(ChunkFailure, ReportsTheLowestFailingChunkAndUndoesTheRun) {
    if (processors_allowed() < 2) {
        GTEST_SKIP() << "one processor: the failing chunk would wait for chunks no other thread can do";
    }
    const auto [c, output, direction] = GetParam();
    const ScratchDir dir;
    const std::string input = pattern(16 * chunk_size + 7);
    write_file(dir.path("in"), input);
    std::vector<std::string> settings{threads(3)};
    // In place each chunk is read twice: first for the run's record, then
    // to be transformed. The second read fails.
    const std::string read_time = output == Output::in_place ? "#2" : "";
    if (*c.read_fails_at != '\0') {
        settings.push_back("FERNLOCK_FAIL_PREAD_AT=" + chunk_offset(c.read_fails_at) + read_time);
    }
    if (*c.write_fails_at != '\0') {
        settings.push_back("FERNLOCK_FAIL_PWRITE_AT=" + chunk_offset(c.write_fails_at));
    }
    const bool both = *c.read_fails_at != '\0' && *c.write_fails_at != '\0';
    settings.push_back("FERNLOCK_FAIL_AFTER=" + chunk_offset(both ? "9" : "8"));
    const std::string out = output == Output::in_place ? dir.path("in") : dir.path("out");
    const bool encrypt = direction == Direction::encrypt;

    const ProcessResult result =
        ferncrypt_with(with_fault_shim(settings), {encrypt ? "-e" : "-d", "key", dir.path("in"), out});
    EXPECT_EQ(result.out, std::string(encrypt ? cli::encrypting_text : cli::decrypting_text) + "\n" +
                              cli::error_prefix + c.message + "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(std::filesystem::exists(dir.path("out")));
    EXPECT_TRUE(read_file(dir.path("in")) == input) << "the input is not as it was";
}

INSTANTIATE_TEST_SUITE_P(Ferncrypt, ChunkFailure,
                         testing::Combine(testing::ValuesIn(failure_cases),
                                          testing::Values(Output::missing, Output::in_place),
                                          testing::Values(Direction::encrypt, Direction::decrypt)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Output::in_place ? "InPlace" : "NewOutput") +
                                    (std::get<2>(info.param) == Direction::encrypt ? "Encrypting" : "Decrypting");
                         });

// A thread's write fails and a signal comes, and the caller's thread takes
// the signal before the failure is known: the failure is reported, as one
// thread would have met it, never the failure and then death by the signal.
// The restore covered both.
TEST(Ferncrypt, AFailureAndASignalTogetherReportTheFailure) {
    if (processors_allowed() < 2) {
        GTEST_SKIP() << "one processor: ferncrypt runs one thread, where the two cannot meet";
    }
    const ScratchDir dir;
    const std::string input = pattern(16 * chunk_size + 7);
    write_file(dir.path("in"), input);

    const ProcessResult result =
        ferncrypt_with(with_fault_shim({threads(3), "FERNLOCK_SIGNAL_WITH_FAILURE=" + std::to_string(SIGTERM)}),
                       {"-e", "key", dir.path("in"), dir.path("in")});
    EXPECT_EQ(result.out, std::string(cli::encrypting_text) + "\n" + cli::error_prefix + cli::write_failure + "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.signal, 0);
    EXPECT_TRUE(read_file(dir.path("in")) == input) << "the input is not as it was";
}

// The peak of the stopped process's resident memory, in KiB.
std::size_t peak_memory_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) {
            return std::stoul(line.substr(6));
        }
    }
    return 0;
}

std::size_t thread_count(pid_t pid) {
    const auto tasks = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// Well into a run over 512 MiB on `count` threads, its peak memory.
std::size_t peak_memory_mid_run(unsigned count) {
    const ScratchDir dir;
    make_large_input(dir.path("in"));
    const std::vector<std::string> environment = environment_with({threads(count)});
    Process process(ferncrypt_argv({"-e", "key", dir.path("in"), dir.path("out")}), RLIM_INFINITY, &environment);
    stop_after_progress(process);
    for (int i = 0; i < 5; ++i) {
        resume_briefly(process);
    }
    EXPECT_EQ(thread_count(process.pid()), count);
    return peak_memory_kib(process.pid());
}

// Each thread holds one chunk and its own stack, whatever the file's size.
TEST(Ferncrypt, EachThreadAddsLittleMemory) {
    if (processors_allowed() < 4) {
        GTEST_SKIP() << "fewer than four processors: ferncrypt runs fewer threads";
    }
    const std::size_t one = peak_memory_mid_run(1);
    const std::size_t four = peak_memory_mid_run(4);
    ASSERT_GT(one, 0u);
    EXPECT_LT(four, one + 3 * 2048) << one << " KiB on one thread, " << four << " KiB on four";
}

// Every engine name: the ones this processor runs transform as OpenSSL does
// and are named by --version; the others are refused before anything is
// opened, and --version says so.
TEST(Ferncrypt, EachEngineCanBeChosenOrIsRefused) {
    const ScratchDir dir;
    const std::string input = pattern(2 * chunk_size + 33);
    write_file(dir.path("in"), input);
    const std::string expected = openssl_ecb(Direction::encrypt, 128, "engine", zero_filled(input));
    for (const char* name : aes_engine_names) {
        SCOPED_TRACE(name);
        const std::string setting = std::string("FERNCRYPT_ENGINE=") + name;
        const aes_engine* engine = built_engine(name);
        if (engine != nullptr && engine->available()) {
            const ProcessResult version = ferncrypt_with({setting}, {"--version"});
            EXPECT_TRUE(version.out.ends_with(std::string("\nAES engine in use: ") + name + "\n")) << version.out;
            const ProcessResult result =
                ferncrypt_with({setting, threads(2)}, {"-e", "engine", dir.path("in"), dir.path("out")});
            EXPECT_EQ(result.status, 0) << result.out;
            EXPECT_EQ(read_file(dir.path("out")), expected);
            std::filesystem::remove(dir.path("out"));
            continue;
        }
        const std::string refusal = setting + ": this processor cannot run that AES engine!\n";
        const ProcessResult version = ferncrypt_with(with_state(dir, {setting}), {"--version"});
        EXPECT_TRUE(version.out.ends_with("\nAES engine in use: none; a run is refused with " + refusal))
            << version.out;
        EXPECT_EQ(version.status, 0);
        const ProcessResult result =
            ferncrypt_with(with_state(dir, {setting}), {"-e", "engine", dir.path("in"), dir.path("out")});
        EXPECT_EQ(result.out, "ERROR: " + refusal);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "");
        EXPECT_FALSE(std::filesystem::exists(dir.path("out")));
        EXPECT_EQ(read_file(dir.path("in")), input);
    }
}

TEST(Ferncrypt, AnUnknownEngineIsRefusedAndAnEmptyOneSetsNoLimit) {
    const ScratchDir dir;
    write_file(dir.path("in"), pattern(100));
    const ProcessResult unknown =
        ferncrypt_with({"FERNCRYPT_ENGINE=VAES"}, {"-e", "key", dir.path("in"), dir.path("out")});
    EXPECT_EQ(unknown.out, "ERROR: FERNCRYPT_ENGINE=VAES: no such AES engine; use vaes, aesni_avx, aesni, "
                           "armv8_crypto or table!\n");
    EXPECT_EQ(unknown.status, 1);
    EXPECT_FALSE(std::filesystem::exists(dir.path("out")));

    const ProcessResult empty = ferncrypt_with({"FERNCRYPT_ENGINE="}, {"--version"});
    EXPECT_TRUE(empty.out.ends_with(std::string("\nAES engine in use: ") + aes_selected_engine().name + "\n"))
        << empty.out;
    // --help needs no engine.
    EXPECT_EQ(ferncrypt_with({"FERNCRYPT_ENGINE=VAES"}, {"--help"}).status, 0);
}
