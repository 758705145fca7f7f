// SPDX-License-Identifier: MIT
// ferncrypt's run called in-process: what it leaves of the file's content in
// the memory it gives back, the lock, a file size limit, a signal that waits,
// and the record of what it wrote.
#include "common/files.h"
#include "openssl.h"
#include "processors.h"
#include "run.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <new>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The run's chunks are the only memory it takes with this alignment: every
// one given back is looked at first.
constexpr std::size_t page = 4096;
bool watching = false;
int chunks_freed = 0;
int chunks_freed_unwiped = 0;

void note_release(void* memory) {
    if (!watching || memory == nullptr) {
        return;
    }
    const auto* bytes = static_cast<const unsigned char*>(memory);
    ++chunks_freed;
    if (std::any_of(bytes, bytes + cli::chunk_size, [](unsigned char b) { return b != 0; })) {
        ++chunks_freed_unwiped;
    }
}

} // namespace

void* operator new[](std::size_t size, std::align_val_t alignment) {
    const auto align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
    void* memory = std::aligned_alloc(align, (size + align - 1) / align * align);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

void operator delete[](void* memory, std::align_val_t alignment) noexcept {
    if (static_cast<std::size_t>(alignment) == page) {
        note_release(memory);
    }
    std::free(memory);
}

namespace {

const std::string key_text = "in-process key";

// A fresh copy of the key for each run: the run wipes the one it gets.
cli::run_result run_on(cli::direction dir, const std::string& in, const std::string& out) {
    unsigned char key[16] = {};
    std::memcpy(key, key_text.data(), key_text.size());
    return cli::run_files({dir, 128, key, in.c_str(), out.c_str()});
}

std::string encrypted(const std::string& data) {
    return openssl_ecb(Direction::encrypt, 128, key_text, zero_filled(data));
}

// The run holds the ending signals back for good and ignores SIGXFSZ; each
// test gets the process's signals back as they were.
class RunFiles : public testing::Test {
protected:
    void SetUp() override {
        sigprocmask(SIG_SETMASK, nullptr, &mask_);
        // Records of in-place runs go where this test alone looks.
        setenv("XDG_STATE_HOME", dir_.path("state").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("XDG_STATE_HOME");
        sigset_t pending;
        sigpending(&pending);
        const timespec now{};
        while (sigtimedwait(&pending, nullptr, &now) > 0) {
        }
        sigprocmask(SIG_SETMASK, &mask_, nullptr);
        if (limited_) {
            const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
            setrlimit(RLIMIT_FSIZE, &none);
        }
    }
    void limit_file_size(rlim_t bytes) {
        const rlimit limit{bytes, RLIM_INFINITY};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        limited_ = true;
    }

    const ScratchDir dir_;
    sigset_t mask_{};
    bool limited_ = false;
};

} // namespace

// Each thread's chunk holds plaintext before or after its transform,
// encrypting or decrypting: every one goes back to the heap wiped. No more
// threads run than there are processors allowed.
TEST_F(RunFiles, GivesBackItsChunksWiped) {
    const std::string input = pattern(3 * cli::chunk_size + 100);
    write_file(dir_.path("in"), input);
    for (const unsigned asked : {1u, 3u}) {
        setenv("FERNCRYPT_THREADS", std::to_string(asked).c_str(), 1);
        const int threads = static_cast<int>(std::min(asked, processors_allowed()));
        for (const auto dir : {cli::direction::encrypt, cli::direction::decrypt}) {
            chunks_freed = chunks_freed_unwiped = 0;
            watching = true;
            const cli::run_result result = run_on(dir, dir_.path("in"), dir_.path("out"));
            watching = false;
            EXPECT_EQ(result.failure, nullptr);
            EXPECT_EQ(chunks_freed, threads);
            EXPECT_EQ(chunks_freed_unwiped, 0);
        }
    }
    unsetenv("FERNCRYPT_THREADS");
}

// Another holder of the lock, by any name of the file, keeps the run out
// before it writes, in place or over an existing output.
TEST_F(RunFiles, RefusesAFileAnotherRunHolds) {
    const std::string file = dir_.path("file");
    const std::string original = pattern(5000);
    write_file(file, original);
    write_file(dir_.path("in"), pattern(100));
    ASSERT_EQ(link(file.c_str(), dir_.path("hard").c_str()), 0);
    ASSERT_EQ(symlink(file.c_str(), dir_.path("soft").c_str()), 0);
    const int holder = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    for (const auto& [in, out] : {std::pair{file, file}, std::pair{dir_.path("hard"), dir_.path("soft")},
                                  std::pair{dir_.path("in"), dir_.path("hard")}}) {
        SCOPED_TRACE(in + " to " + out);
        const cli::run_result result = run_on(cli::direction::encrypt, in, out);
        EXPECT_STREQ(result.failure, cli::busy_failure);
        EXPECT_FALSE(result.show_usage);
        EXPECT_FALSE(result.progress_shown);
    }
    close(holder);
    EXPECT_EQ(read_file(file), original);
    EXPECT_EQ(run_on(cli::direction::encrypt, file, file).failure, nullptr);
    EXPECT_TRUE(read_file(file) == encrypted(original));
}

// An input that another run changes in place is not read half changed: the
// run is refused before it writes, and an output it created goes. Other
// readers do not keep it out.
TEST_F(RunFiles, RefusesAnInputAnotherRunChanges) {
    write_file(dir_.path("in"), pattern(5000));
    write_file(dir_.path("old"), "an older file");
    const int holder = open(dir_.path("in").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    for (const char* out : {"out", "old"}) {
        SCOPED_TRACE(out);
        const cli::run_result result = run_on(cli::direction::encrypt, dir_.path("in"), dir_.path(out));
        EXPECT_STREQ(result.failure, cli::input_busy_failure);
        EXPECT_FALSE(result.show_usage);
        EXPECT_FALSE(result.progress_shown);
    }
    EXPECT_FALSE(std::filesystem::exists(dir_.path("out")));
    EXPECT_EQ(read_file(dir_.path("old")), "an older file");
    ASSERT_EQ(flock(holder, LOCK_SH), 0);
    EXPECT_EQ(run_on(cli::direction::encrypt, dir_.path("in"), dir_.path("out")).failure, nullptr);
    close(holder);
}

// The zero fill of the last block would take the file past the limit: the
// run fails there and puts back the chunks it wrote.
TEST_F(RunFiles, AFileSizeLimitInPlacePutsTheFileBack) {
    const std::string file = dir_.path("file");
    const std::string original = pattern(3 * cli::chunk_size + 5);
    write_file(file, original);
    ASSERT_NO_FATAL_FAILURE(limit_file_size(original.size()));
    const cli::run_result result = run_on(cli::direction::encrypt, file, file);
    EXPECT_STREQ(result.failure, cli::write_failure);
    EXPECT_TRUE(result.progress_shown);
    EXPECT_EQ(result.ending, cli::run_ending::put_back);
    EXPECT_TRUE(read_file(file) == original) << "the file is not as it was";
}

// Over an existing output, the blocks set aside for the whole result are
// given back past what was written; a created output goes.
TEST_F(RunFiles, AFileSizeLimitOverAnOutputGivesBackWhatItSetAside) {
    write_file(dir_.path("in"), pattern(8 << 20));
    write_file(dir_.path("old"), "an older file");
    ASSERT_NO_FATAL_FAILURE(limit_file_size(200000));
    EXPECT_STREQ(run_on(cli::direction::encrypt, dir_.path("in"), dir_.path("old")).failure, cli::write_failure);
    EXPECT_STREQ(run_on(cli::direction::encrypt, dir_.path("in"), dir_.path("new")).failure, cli::write_failure);
    EXPECT_FALSE(std::filesystem::exists(dir_.path("new")));
    struct stat st {};
    ASSERT_EQ(stat(dir_.path("old").c_str(), &st), 0);
    EXPECT_LE(st.st_blocks * 512, (st.st_size + st.st_blksize - 1) / st.st_blksize * st.st_blksize);
}

// A signal that came before the first write is taken there: the run stops
// with the file it created removed, and reports the signal for main to end by.
TEST_F(RunFiles, ASignalThatWaitsIsTakenBeforeTheFirstWrite) {
    write_file(dir_.path("in"), pattern(1000));
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    raise(SIGUSR1);
    const cli::run_result result = run_on(cli::direction::encrypt, dir_.path("in"), dir_.path("out"));
    EXPECT_EQ(result.signal, SIGUSR1);
    EXPECT_EQ(result.failure, nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir_.path("out")));
}
