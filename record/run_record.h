// SPDX-License-Identifier: MIT
// The record of one in-place run, kept outside the file so that the file's
// format stays as it is: where the run has got, durable before the file
// changes, so that the next run can finish or undo it after any ending,
// SIGKILL and a power cut included.
//
// It lies in $XDG_STATE_HOME/fernlock/runs (by default
// ~/.local/state/fernlock/runs), named DEV-INO.run after the file's device
// and inode, and found by the inode and birth time it holds: so it works
// when the file's folder is not writable, and it still finds the file after
// a rename within its file system. It holds no key and no content of the
// file: only digests keyed from the key (see cli/in_place.h).
//
// Its format, all numbers little-endian 64-bit words:
//   two header slots of 512 bytes at 0 and 512, the valid one with the
//   higher sequence number in force; each ends in a checksum of itself and
//   names the window area whose checksum it also holds;
//   two window areas of window_sectors digests from 1024 on.
// A new state goes into the slot and the area not in force, then one sync:
// a cut during it leaves the state before in force, whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct statx;

namespace record {

// The unit a digest covers: a page, the most a write is torn into.
inline constexpr std::uint64_t sector_size = 4096;
// The most sectors a window may hold (64 MiB of the file): a sync per
// window costs little beside what the disk takes to write it.
inline constexpr std::uint64_t window_sectors = 16384;

struct file_identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // 0 where the file system keeps no birth time.
    std::int64_t birth_seconds = 0;
    std::uint64_t birth_nanoseconds = 0;
};

// The identity of a file as statx gave it.
file_identity identity_from(const struct statx& status);

// What stays the same for the whole run.
struct run_facts {
    file_identity file;
    std::uint64_t original_size = 0;
    bool encrypting = true;
    unsigned long bits = 128;
    std::array<unsigned char, 16> salt{};
    std::uint64_t key_check = 0;    // tells the run's key from another
    std::uint64_t first_digest = 0; // of the first sector's original content
    std::uint64_t last_digest = 0;  // of the last sector's original content
};

// Where the run has got, in chunks of the file: chunks [0, first) are
// transformed, [end, count) are original, and each sector of [first, end)
// is one or the other, told apart by its digest.
struct run_state {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    bool digests_of_transformed = false; // else of the original content
    std::vector<std::uint64_t> digests;  // one per sector of [first, end)
};

class run_record {
public:
    // The runs folder, or empty when no home can be found.
    static std::string folder();

    // The record for `file`, or nullopt when it has none. A record of a file
    // that is gone (the same inode, born at another time) is removed.
    // `failed` is set when the folder or a record cannot be read.
    static std::optional<run_record> find(const file_identity& file, bool& failed);

    // Makes the record of a new run with its first state, durable when it
    // returns one: its folder made where missing.
    static std::optional<run_record> create(const run_facts& facts, const run_state& state, int& error);

    run_record(run_record&& other) noexcept;
    run_record& operator=(run_record&& other) noexcept;
    run_record(const run_record&) = delete;
    run_record& operator=(const run_record&) = delete;
    ~run_record();

    const run_facts& facts() const { return facts_; }
    const run_state& state() const { return state_; }
    const std::string& path() const { return path_; }

    // Puts `state` in force, durably: 0, or the errno of what failed, when
    // the state before stays in force.
    int write(const run_state& state);

    // Removes the record, durably. 0 or an errno.
    int remove();

private:
    run_record(int fd, std::string path, run_facts facts, run_state state, std::uint64_t sequence, int area);

    int fd_ = -1;
    std::string path_;
    run_facts facts_;
    run_state state_;
    std::uint64_t sequence_ = 0;
    int area_ = 0;
};

} // namespace record
