// SPDX-License-Identifier: MIT
// powercut_fs itself: what a cut loses, keeps and tears, what a sync saves
// from it, and what the machine looks like to the handles of before it and
// to the run after it.
#include "powercut/powercut.h"

#include "common/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Drives a mounted powercut_fs and checks it from two sides: path() names a file through the
// mount, disk() the same file in the directory behind it. The usual course is to make changes
// through path(), compare both sides, call cut() with a seed and a policy, then check the returned
// report and read both sides again. A cut leaves the mount usable for new opens, so a test can go
// through several rounds, with names that differ or were removed in between. Each report counts
// what was unsynced at its own cut, in pages of this size and in file sizes.
constexpr std::size_t page = 4096;

// A descriptor closed when it goes.
class Fd {
public:
    Fd(const std::string& path, int flags, mode_t mode = 0644) : fd_(open(path.c_str(), flags | O_CLOEXEC, mode)) {}
    ~Fd() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    // What close returns: a close is where a failed flush shows.
    int close_now() {
        const int result = close(fd_);
        // Forgotten even when close failed: Linux has released the number by then, and a second
        // close from the destructor could hit a descriptor opened since.
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

// Writes all of data at offset, without moving the file position. A short write counts as a
// failure. ASSERT_EQ needs a function returning void and leaves only this function, so the caller
// runs on with the failure recorded.
void put(int fd, const std::string& data, off_t offset) {
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size())) << strerror(errno);
}

// Writes at the descriptor's own position, which O_APPEND moves to the end of the file before each
// write.
void append(int fd, const std::string& data) {
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size())) << strerror(errno);
}

const char* name_of(PowerCutPolicy policy) {
    return policy == PowerCutPolicy::drop ? "drop" : policy == PowerCutPolicy::keep ? "keep" : "random";
}

// An unsynced change to a file whose disk holds `before`, and what readers
// see after it.
struct Change {
    const char* what;
    // Makes the change through the mount and closes its handle before returning, so what follows
    // finds a closed file with unsynced data.
    std::function<void(const std::string& path)> make;
    // Works out the expected content from the old one alone, without reading the file, so the same
    // function serves before the cut and after a cut that keeps everything.
    std::function<std::string(const std::string& before)> after;
};

} // namespace

// Runs each change on its own file, first under drop, then under keep. The cut comes once per
// policy, after all the changes, so one report covers every file of the round.
TEST_F(PowerCutTest, ACutLosesOrKeepsWhatWasNotSynced) {
    // 12388 bytes, so the last page is partly filled. The changes end at 19000, 8010, 6000 and
    // 20000 bytes: each size differs from the old one, which the counts of sizes below rely on.
    const std::string before = pattern(3 * page + 100, 1);
    const std::string chunk = pattern(9000, 2);
    const std::string first = pattern(3000, 3);
    const std::string second = pattern(3000, 4);
    const std::vector<Change> changes{
        {"a write past the end from inside a page",
         [&](const std::string& path) {
             Fd fd(path, O_WRONLY);
             // Offset 10000 lies 1808 bytes into the third page, so that page must join old bytes
             // in front with new ones behind. The write ends at 19000, past the old end at 12388.
             put(fd.get(), chunk, 10000);
         },
         [&](const std::string& old) { return old.substr(0, 10000) + chunk; }},
        {"a cut to a shorter size, then a write past a hole",
         [&](const std::string& path) {
             Fd fd(path, O_RDWR);
             ASSERT_EQ(ftruncate(fd.get(), 5000), 0);
             // The cut at 5000 and the write at 8000 fall in the same page, 4096 to 8191. The 3000
             // bytes between must read as zeros; old data showing there would mean the shorter
             // size was forgotten once the file grew again.
             put(fd.get(), "0123456789", 8000);
         },
         [&](const std::string& old) { return old.substr(0, 5000) + std::string(3000, '\0') + "0123456789"; }},
        {"an open with O_TRUNC and appends",
         [&](const std::string& path) {
             Fd fd(path, O_WRONLY | O_TRUNC | O_APPEND);
             append(fd.get(), first);
             append(fd.get(), second);
         },
         [&](const std::string&) { return first + second; }},
        {"fallocate that grows the file, and a mode it refuses",
         [&](const std::string& path) {
             Fd fd(path, O_RDWR);
             ASSERT_EQ(fallocate(fd.get(), 0, 0, 20000), 0) << strerror(errno);
             // The refused call must also leave the content alone: the expected result below has
             // just the 7612 zeros added by the call before it.
             EXPECT_EQ(fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, page), -1);
             EXPECT_EQ(errno, EOPNOTSUPP);
         },
         [&](const std::string& old) { return old + std::string(20000 - old.size(), '\0'); }},
    };

    for (const PowerCutPolicy policy : {PowerCutPolicy::drop, PowerCutPolicy::keep}) {
        SCOPED_TRACE(name_of(policy));
        for (std::size_t i = 0; i < changes.size(); ++i) {
            SCOPED_TRACE(changes[i].what);
            // The policy is part of the name, as in "drop0" and "keep0", so the second round
            // starts on files that the first did not touch.
            const std::string name = std::string(name_of(policy)) + std::to_string(i);
            // Written straight to the disk side, so the old content counts as stored and is no
            // change that a cut could lose.
            write_file(disk(name), before);
            changes[i].make(path(name));
            EXPECT_EQ(read_file(path(name)), changes[i].after(before)) << "readers see the change";
            EXPECT_EQ(read_file(disk(name)), before) << "closed but not synced, it is not on the disk";
        }

        const CutReport report = cut(1, policy);
        EXPECT_EQ(report.files, changes.size());
        // Every change here changes the size.
        if (policy == PowerCutPolicy::keep) {
            EXPECT_GT(report.pages_applied, 0u);
            EXPECT_EQ(report.pages_lost, 0u);
            EXPECT_EQ(report.sizes_applied, changes.size());
            EXPECT_EQ(report.sizes_lost, 0u);
        } else {
            EXPECT_EQ(report.pages_applied, 0u);
            EXPECT_GT(report.pages_lost, 0u);
            EXPECT_EQ(report.sizes_applied, 0u);
            EXPECT_EQ(report.sizes_lost, changes.size());
        }
        for (std::size_t i = 0; i < changes.size(); ++i) {
            SCOPED_TRACE(changes[i].what);
            const std::string name = std::string(name_of(policy)) + std::to_string(i);
            const std::string expected = policy == PowerCutPolicy::keep ? changes[i].after(before) : before;
            EXPECT_EQ(read_file(disk(name)), expected);
            // Read through the mount as well: the run after the cut must not serve data remembered
            // from before it.
            EXPECT_EQ(read_file(path(name)), expected);
        }
    }
}

// Syncs new files in three ways and cuts under each policy. The third way syncs through a second
// handle that wrote nothing, so a sync has to cover the file's changes whichever handle made them.
TEST_F(PowerCutTest, SyncedDataSurvivesEveryPolicy) {
    const std::vector<std::pair<const char*, std::function<int(int fd, const std::string& path)>>> syncs{
        {"fsync", [](int fd, const std::string&) { return fsync(fd); }},
        {"fdatasync", [](int fd, const std::string&) { return fdatasync(fd); }},
        {"fsync on another, read-only handle",
         [](int, const std::string& path) {
             Fd other(path, O_RDONLY);
             return fsync(other.get());
         }},
    };
    // 20603 bytes, five whole pages and 123 more, so a sync that stored pages but not the exact
    // size would show.
    const std::string data = pattern(5 * page + 123, 5);
    for (const PowerCutPolicy policy : {PowerCutPolicy::drop, PowerCutPolicy::keep, PowerCutPolicy::random}) {
        SCOPED_TRACE(name_of(policy));
        for (const auto& [how, sync] : syncs) {
            SCOPED_TRACE(how);
            const std::string name = std::string(name_of(policy)) + "-" + how;
            Fd fd(path(name), O_WRONLY | O_CREAT | O_EXCL);
            put(fd.get(), data, 0);
            ASSERT_EQ(sync(fd.get(), path(name)), 0) << strerror(errno);
            EXPECT_EQ(read_file(disk(name)), data) << "on the disk once synced";
        }
        const CutReport report = cut(9, policy);
        // Zero files is a stronger check than the content below: under keep, data that the sync
        // missed would still reach the disk at the cut and read back right.
        EXPECT_EQ(report.files, 0u) << "nothing was left to lose";
        for (const auto& [how, sync] : syncs) {
            SCOPED_TRACE(how);
            const std::string name = std::string(name_of(policy)) + "-" + how;
            EXPECT_EQ(read_file(path(name)), data);
        }
    }
}

// Classifies every page after a random cut and compares that with the report, then looks at eight
// seeds together to see that pages and sizes really vary.
TEST_F(PowerCutTest, RandomTearsWholePagesBySeed) {
    // An unsynced rewrite of 32 pages that also grows the file by a page and a half.
    constexpr std::size_t pages = 32;
    const std::string before = pattern(pages * page, 11);
    const std::string after = pattern(pages * page + page + page / 2, 12);

    // Each page as the cut left it: n for the new bytes, o for the old, 0 for
    // zeros past the old end.
    struct Outcome {
        std::string pages;
        bool size_applied;
        // The default comparison also provides the != that EXPECT_NE uses on two outcomes below.
        bool operator==(const Outcome&) const = default;
    };
    // Does one full round on a file of its own: old content on the disk, an unsynced rewrite, a
    // cut, then a letter for each page left. The file name is separate from the seed, so the same
    // seed can be tried on another file.
    const auto tear = [&](const std::string& name, std::uint64_t seed) {
        SCOPED_TRACE(name);
        write_file(disk(name), before);
        {
            Fd fd(path(name), O_WRONLY);
            put(fd.get(), after, 0);
        }
        const CutReport report = cut(seed, PowerCutPolicy::random);
        const std::string content = read_file(path(name));
        EXPECT_EQ(content, read_file(disk(name)));
        // The size is drawn apart from the pages. If it is applied the file has 34 pages, the last
        // one half full; if it is lost the file ends at the old 32 and the string has 32 letters.
        Outcome outcome{"", content.size() == after.size()};
        EXPECT_TRUE(outcome.size_applied || content.size() == before.size()) << content.size();
        for (std::size_t at = 0; at < content.size(); at += page) {
            const std::string bytes = content.substr(at, page);
            // At the last page substr gives 2048 bytes on both sides, so the half page compares
            // like the others.
            if (bytes == after.substr(at, page)) {
                outcome.pages += 'n';
            } else if (at < before.size() && bytes == before.substr(at, page)) {
                // A page past the old end has no old bytes to fall back on. If it was lost while
                // the new size was applied, it must read as zeros.
                outcome.pages += 'o';
            } else if (at >= before.size() && bytes == std::string(bytes.size(), '\0')) {
                outcome.pages += '0';
            } else {
                ADD_FAILURE() << "page " << at / page << " is torn inside";
                outcome.pages += '?';
            }
        }
        EXPECT_EQ(report.files, 1u);
        // 34 pages were changed: 32 rewritten, one whole page added and one half page. Each must
        // be counted once, as applied or as lost.
        EXPECT_EQ(report.pages_applied + report.pages_lost, pages + 2);
        // When the size is lost, the two pages past the old end are not in the string, so this
        // also requires the report to count them as lost.
        EXPECT_EQ(report.pages_applied,
                  static_cast<std::uint64_t>(std::count(outcome.pages.begin(), outcome.pages.end(), 'n')));
        EXPECT_EQ(report.sizes_applied + report.sizes_lost, 1u);
        EXPECT_EQ(report.sizes_applied, outcome.size_applied ? 1u : 0u);
        return outcome;
    };

    std::map<std::uint64_t, Outcome> outcomes;
    std::size_t applied = 0;
    std::size_t sizes = 0;
    for (std::uint64_t seed = 1; seed <= 8; ++seed) {
        const Outcome outcome = tear("seed" + std::to_string(seed), seed);
        // Just the 32 pages that exist whatever happens to the size, so every seed is judged on
        // the same number of pages.
        const std::string rewritten = outcome.pages.substr(0, pages);
        EXPECT_NE(rewritten.find('n'), std::string::npos) << "seed " << seed << ": " << outcome.pages;
        EXPECT_NE(rewritten.find('o'), std::string::npos) << "seed " << seed << ": " << outcome.pages;
        applied += static_cast<std::size_t>(std::count(rewritten.begin(), rewritten.end(), 'n'));
        sizes += outcome.size_applied ? 1 : 0;
        outcomes[seed] = outcome;
    }
    // Each draw is even: over 8 cuts, about half the pages and half the sizes.
    EXPECT_GT(applied, 8 * pages / 4);
    EXPECT_LT(applied, 8 * pages * 3 / 4);
    EXPECT_GT(sizes, 0u);
    EXPECT_LT(sizes, 8u);
    EXPECT_NE(outcomes[1], outcomes[2]) << "the seed decides";
    EXPECT_EQ(tear("seed3-again", 3), outcomes[3]) << "the same seed tears the same changes the same way";
}

// Opens a writer, a reader and a folder, cuts, then tries operations on the old handles.
// Afterwards new handles must work on the same files.
TEST_F(PowerCutTest, HandlesFromBeforeACutFailWithEio) {
    const std::string before = pattern(3 * page, 21);
    write_file(disk("file"), before);
    ASSERT_EQ(mkdir(path("folder").c_str(), 0755), 0);
    Fd file(path("file"), O_RDWR);
    put(file.get(), "not synced", 0);
    Fd reader(path("file"), O_RDONLY);
    Fd folder(path("folder"), O_RDONLY | O_DIRECTORY);

    cut(5, PowerCutPolicy::drop);

    char buffer[4096];
    const std::vector<std::pair<const char*, std::function<long()>>> operations{
        {"read", [&] { return pread(reader.get(), buffer, sizeof buffer, 0); }},
        {"write", [&] { return pwrite(file.get(), "x", 1, 0); }},
        {"lseek to the end", [&] { return lseek(file.get(), 0, SEEK_END); }},
        {"fsync", [&] { return fsync(file.get()); }},
        {"fdatasync", [&] { return fdatasync(file.get()); }},
        {"ftruncate", [&] { return ftruncate(file.get(), 0); }},
        {"fallocate", [&] { return fallocate(file.get(), 0, 0, 2 * page); }},
        {"read a folder", [&] { return syscall(SYS_getdents64, folder.get(), buffer, sizeof buffer); }},
        {"fsync a folder", [&] { return fsync(folder.get()); }},
        {"close", [&] { return reader.close_now(); }},
    };
    for (const auto& [what, operation] : operations) {
        // Cleared before each call, so that EIO left by the operation before cannot pass for this
        // one's.
        errno = 0;
        EXPECT_EQ(operation(), -1) << what;
        EXPECT_EQ(errno, EIO) << what;
    }

    // The next run finds the disk as it was, and works.
    EXPECT_EQ(read_file(path("file")), before);
    Fd again(path("file"), O_RDWR);
    ASSERT_GE(again.get(), 0) << strerror(errno);
    put(again.get(), "synced", 0);
    EXPECT_EQ(fsync(again.get()), 0);
    // "synced" replaces the first 6 bytes, and the rest must be the old content: nothing of "not
    // synced" may come back with this sync.
    EXPECT_EQ(read_file(disk("file")), "synced" + before.substr(6));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path("folder")), {}), 0);
}

// Compares device and inode numbers on both sides before the cut, then again through the mount
// after it. The empty name stands for the root of the mount.
TEST_F(PowerCutTest, InodesAndDeviceStayTheSame) {
    ASSERT_EQ(mkdir(path("folder").c_str(), 0755), 0);
    {
        Fd file(path("folder/file"), O_WRONLY | O_CREAT | O_EXCL);
        // Left unsynced, so the cut has a file to tear; its identity must hold whatever happens to
        // its pages.
        put(file.get(), pattern(2 * page, 31), 0);
    }
    const std::vector<std::string> names{"", "folder", "folder/file"};
    std::map<std::string, ino_t> inodes;
    for (const std::string& name : names) {
        struct stat inside;
        struct stat on_disk;
        ASSERT_EQ(stat(path(name).c_str(), &inside), 0) << name;
        ASSERT_EQ(stat(disk(name).c_str(), &on_disk), 0) << name;
        EXPECT_EQ(inside.st_dev, mount().device()) << name;
        EXPECT_EQ(inside.st_ino, on_disk.st_ino) << name << ": the disk's inode number";
        inodes[name] = inside.st_ino;
    }

    cut(7, PowerCutPolicy::random);

    for (const std::string& name : names) {
        struct stat inside;
        ASSERT_EQ(stat(path(name).c_str(), &inside), 0) << name;
        EXPECT_EQ(inside.st_dev, mount().device()) << name;
        EXPECT_EQ(inside.st_ino, inodes[name]) << name;
    }
}

// Creates, renames and removes files and makes a folder with no sync for any of it, and expects
// each on the disk side at once. The data in those files still follows the policy.
TEST_F(PowerCutTest, NamesAreDurableAtOnce) {
    const std::string data = pattern(page + 10, 41);
    for (const PowerCutPolicy policy : {PowerCutPolicy::drop, PowerCutPolicy::keep}) {
        SCOPED_TRACE(name_of(policy));
        const std::string made = std::string(name_of(policy)) + "-made";
        const std::string moved = std::string(name_of(policy)) + "-moved";
        const std::string folder = std::string(name_of(policy)) + "-folder";
        {
            // Mode 0640 differs from the default of Fd, so finding it on the disk after the cut
            // shows that the caller's mode got there.
            Fd file(path(made), O_WRONLY | O_CREAT | O_EXCL, 0640);
            put(file.get(), data, 0);
            EXPECT_TRUE(std::filesystem::exists(disk(made)));
            // The unsynced data goes with the file, not its name.
            ASSERT_EQ(rename(path(made).c_str(), path(moved).c_str()), 0);
            ASSERT_EQ(mkdir(path(folder).c_str(), 0700), 0);
            EXPECT_FALSE(std::filesystem::exists(disk(made)));
            EXPECT_EQ(read_file(disk(moved)), "");
            EXPECT_EQ(read_file(path(moved)), data);
        }
        {
            // A file removed while open goes on for its handle; its changes
            // go once it is closed.
            Fd gone(path("gone"), O_RDWR | O_CREAT | O_EXCL);
            put(gone.get(), data, 0);
            ASSERT_EQ(unlink(path("gone").c_str()), 0);
            EXPECT_FALSE(std::filesystem::exists(disk("gone")));
            char back[16] = {};
            EXPECT_EQ(pread(gone.get(), back, 10, 0), 10);
            EXPECT_EQ(std::string(back, 10), data.substr(0, 10));
            EXPECT_EQ(fsync(gone.get()), 0);
            // The fsync above left nothing pending, so this write gives the file unsynced changes
            // again. They must disappear at the close and not turn up in the report.
            put(gone.get(), data, page);
        }
        {
            // So does one removed once closed, with changes it never synced.
            Fd dropped(path("dropped"), O_WRONLY | O_CREAT | O_EXCL);
            put(dropped.get(), data, 0);
        }
        ASSERT_EQ(unlink(path("dropped").c_str()), 0);

        const CutReport report = cut(3, policy);
        EXPECT_EQ(report.files, 1u) << "the removed files' changes went with them";

        struct stat st;
        ASSERT_EQ(stat(disk(moved).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        // Under drop the file is still there but empty: its creation and rename lasted, while its
        // data was never synced.
        EXPECT_EQ(read_file(disk(moved)), policy == PowerCutPolicy::keep ? data : "");
        EXPECT_FALSE(std::filesystem::exists(disk(made)));
        EXPECT_TRUE(std::filesystem::is_directory(disk(folder)));
    }
}

// Cuts while four threads write, then looks for a slot that mixes two writes. The keep policy
// matters here, since a policy that loses pages would mix old and new by design.
TEST_F(PowerCutTest, ACutFallsBetweenTwoWrites) {
    // Writers rewrite slots of four pages, each write one byte all over, as
    // fast as they can; the cut keeps what was written, so each slot must
    // hold one write whole. A cut that ran beside a write would tear one.
    constexpr std::size_t slot = 4 * page;
    constexpr int writers = 4;
    constexpr std::size_t slots = 64;
    write_file(disk("log"), std::string(slot * slots, '\0'));

    std::mutex mutex;
    std::condition_variable progress;
    std::vector<std::size_t> written(writers, 0);
    std::vector<int> failures(writers, 0);
    std::vector<std::thread> threads;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            const Fd log(path("log"), O_WRONLY);
            for (std::size_t i = 1; std::chrono::steady_clock::now() < give_up; ++i) {
                // Write number n = i * 4 + w fills slot n % 64 with byte n % 255 + 1. For w = 0, i
                // = 1 gives slot 4 and byte 5, and i = 17 gives slot 4 again with byte 69, so two
                // writes in a row to a slot differ and a mix of them shows. As 64 is a multiple of
                // 4, each writer keeps to 16 slots of its own and no two writers meet in one.
                const std::string data(slot, static_cast<char>((i * writers + w) % 255 + 1));
                const off_t at = static_cast<off_t>((i * writers + w) % slots * slot);
                if (pwrite(log.get(), data.data(), slot, at) != static_cast<ssize_t>(slot)) {
                    // Each writer sets its own element, and the vector is read after the joins, so
                    // no lock is needed. A writer that runs out of time leaves 0, which fails the
                    // comparison with EIO below.
                    failures[w] = errno;
                    return;
                }
                const std::lock_guard hold(mutex);
                ++written[w];
                progress.notify_all();
            }
        });
    }
    bool going;
    {
        // Every slot written twice over, and every writer still at it.
        std::unique_lock hold(mutex);
        going = progress.wait_until(hold, give_up, [&] {
            // 2 * 64 / 4 = 32 writes each, which takes a writer twice through its 16 slots.
            return std::all_of(written.begin(), written.end(), [](std::size_t n) { return n >= 2 * slots / writers; });
        });
    }
    // The writers end with the cut, or with the mount if powercut_fs fails.
    CutReport report;
    // An exception or an ASSERT that left the test here would destroy threads not yet joined, and
    // that ends the whole process. So failures are only noted until the joins are done.
    EXPECT_NO_THROW(report = cut(1, PowerCutPolicy::keep));
    for (std::thread& thread : threads) {
        thread.join();
    }

    EXPECT_TRUE(going) << "the writers did not get going";
    EXPECT_EQ(failures, std::vector<int>(writers, EIO)) << "the writers' handles are from before the cut";
    // 256 pages: each page of the file counts once, however often it was rewritten. It also shows
    // that no slot was left unwritten.
    EXPECT_EQ(report.pages_applied, slot * slots / page);
    const std::string content = read_file(disk("log"));
    ASSERT_EQ(content.size(), slot * slots);
    for (std::size_t at = 0; at < content.size(); at += slot) {
        // Any byte will do, since which write came last depends on timing; the slot must just hold
        // its first byte throughout.
        EXPECT_EQ(content.substr(at, slot), std::string(slot, content[at])) << "slot " << at / slot;
    }
}

// The mount goes with its object even while a file in it is open; the open
// file then fails, as on a machine that is gone.
TEST(PowerCutMountTest, UnmountsWithAFileStillOpen) {
    ScratchDir scratch;
    const std::filesystem::path disk = scratch.path("disk");
    const std::filesystem::path mount_point = scratch.path("mount");
    std::filesystem::create_directory(disk);
    std::filesystem::create_directory(mount_point);
    // Declared outside the block of the mount, so the handle is still open when the mount goes.
    std::optional<Fd> held;
    {
        PowerCutMount mount(disk, mount_point);
        if (!mount.live()) {
            GTEST_SKIP() << "no FUSE mount can be made here: " << mount.unavailable();
        }
        // Built in place, because an Fd can be neither copied nor moved into the optional.
        held.emplace(mount.path("file").string(), O_RDWR | O_CREAT);
        ASSERT_GE(held->get(), 0);
        put(held->get(), "data", 0);
    }
    struct stat inside;
    struct stat outside;
    // This must succeed, too: a mount point whose FUSE server has gone without an unmount answers
    // stat with an error.
    ASSERT_EQ(stat(mount_point.c_str(), &inside), 0) << strerror(errno);
    ASSERT_EQ(stat(scratch.path("").c_str(), &outside), 0);
    // A mounted filesystem has a device number of its own, so the same number as the scratch
    // directory means that the mount point is a plain folder again.
    EXPECT_EQ(inside.st_dev, outside.st_dev) << "still mounted";
    EXPECT_EQ(pwrite(held->get(), "x", 1, 0), -1);
    // Only the name is checked: the file was created through the mount, and its data was never
    // synced.
    EXPECT_TRUE(std::filesystem::exists(disk / "file"));
}
