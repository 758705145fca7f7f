// SPDX-License-Identifier: MIT
// Power cuts for the tests: a folder (the disk) seen through powercut_fs at a
// mount point, where unsynced data waits in memory until a cut loses it,
// keeps it or tears it at page boundaries.
//
//     PowerCutMount mount(disk_dir, mount_dir);
//     if (!mount.live()) GTEST_SKIP() << mount.unavailable();
//     ... write through mount.path("file") ...
//     mount.cut(7, PowerCutPolicy::random);
//     ... a new open of mount.path("file") sees what the disk kept ...
//
// Names, modes and times reach the disk at once: a cut loses only data and
// sizes. A cut ends the machine for every handle opened before it: its reads,
// writes, syncs, ftruncate, fallocate, lseek to the end, folder reads and
// close fail with EIO from then on. The kernel asks by path, not by handle,
// for fstat, fchmod, fchown and futimens, which so go on. Paths and new opens
// go on, on the same mount, with the same device and inode numbers. A program
// still running at the cut would go on by its paths, so the test ends it.
#pragma once

#include "common/files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

enum class PowerCutPolicy {
    drop,   // every unsynced page and size change is lost
    keep,   // every one reaches the disk
    random, // each page, and each file's size change, by a draw from the seed
};

// What a cut did, counted over the files with unsynced changes.
struct CutReport {
    std::uint64_t files = 0;
    std::uint64_t pages_applied = 0;
    std::uint64_t pages_lost = 0;
    std::uint64_t sizes_applied = 0;
    std::uint64_t sizes_lost = 0;
};

// powercut_fs serving `disk` at `mount_point` (both existing folders) for as
// long as the object lives; unmounted when it goes, also when files are
// still open in it.
class PowerCutMount {
public:
    // Returns once the mount serves, or once it is known that this machine
    // cannot make one (see unavailable()). Throws std::runtime_error when
    // powercut_fs fails otherwise.
    PowerCutMount(const std::filesystem::path& disk, const std::filesystem::path& mount_point);
    ~PowerCutMount();
    PowerCutMount(const PowerCutMount&) = delete;
    PowerCutMount& operator=(const PowerCutMount&) = delete;

    bool live() const { return unavailable_.empty(); }
    // Why no FUSE mount can be made here (no /dev/fuse, no right to mount,
    // as in a chroot or a container), for a test to skip with; empty when live.
    const std::string& unavailable() const { return unavailable_; }

    // Cuts the power and returns once powercut_fs has carried the cut out.
    // The same seed tears the same changes the same way.
    CutReport cut(std::uint64_t seed, PowerCutPolicy policy);

    const std::filesystem::path& path() const { return mount_point_; }
    std::filesystem::path path(const std::string& name) const { return mount_point_ / name; }
    // The mount's device number, as stat shows it inside.
    dev_t device() const { return device_; }
    pid_t pid() const { return pid_; }

private:
    std::optional<std::string> read_line();
    void stop();

    std::filesystem::path mount_point_;
    std::string unavailable_;
    pid_t pid_ = -1;
    int control_ = -1; // the socket that is powercut_fs's standard input and output
    int errors_ = -1;  // what it writes on standard error
    dev_t device_ = 0;
    std::string pending_output_;
    std::mutex cutting_;
};

// A test with a disk and a mount of it in a scratch folder of its own,
// skipped where this machine cannot mount one.
class PowerCutTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override { mount_.reset(); }

    // A path on the disk, where what survives a cut lies.
    std::string disk(const std::string& name) const { return (disk_ / name).string(); }
    // The same path through the mount, as the program under test sees it.
    std::string path(const std::string& name) const { return mount_->path(name).string(); }
    CutReport cut(std::uint64_t seed, PowerCutPolicy policy) { return mount_->cut(seed, policy); }
    PowerCutMount& mount() { return *mount_; }

private:
    ScratchDir scratch_;
    std::filesystem::path disk_;
    std::optional<PowerCutMount> mount_;
};
