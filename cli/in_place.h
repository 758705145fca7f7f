// SPDX-License-Identifier: MIT
// A run in place that survives any ending. It goes through the file in
// batches of chunks (the window), and before a batch changes the file its
// record (record/run_record.h) holds a digest of every sector of the batch
// as it is now, keyed from the key: whatever a SIGKILL or a power cut leaves
// of a sector, it is then told apart as before or after the batch's write,
// or as neither, which no run ever applies. A batch's writes are on the disk
// before the record moves past it. So the next run on the file can finish
// the run (the same direction) or undo it (the other one) from the record.
#pragma once

#include "chunks.h"
#include "private_channel.h"
#include "record_keys.h"
#include "run.h"
#include "run_record.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class aes;
class BFile;

namespace cli {

inline constexpr std::uint64_t sectors_per_chunk = chunk_size / record::sector_size;
inline constexpr std::uint64_t batch_chunks = record::window_sectors / sectors_per_chunk;
static_assert(chunk_size % record::sector_size == 0, "a chunk holds whole sectors");
static_assert(record::sector_size % block_size == 0, "a sector holds whole blocks");
static_assert(record::sector_size <= record_keys::most_bytes, "a digest covers a whole sector");

// How a pass over the file ended.
struct pass_result {
    const char* failure = nullptr; // a message of texts.h, or nullptr
    int signal = 0;                // the ending signal taken, or 0
    bool complete = false;         // the file is whole and on the disk, though the pass failed after
    byte_range in_doubt;           // what may be changed still, when a roll-back failed
};

class in_place_run {
public:
    // A run over `size` bytes in the direction `encrypting`: `file` is open
    // for writing and `reader` for reading, on the same file.
    in_place_run(aes& cipher, bool encrypting, BFile& reader, BFile& file, std::uint64_t size, const record_keys& keys,
                 chunk_buffer& buffer, int progress_fd);

    // A new run's first state, for its record: its first batch's digests,
    // and those of the file's first and last sectors. Reads only.
    const char* first_state(record::run_state& state, std::uint64_t& first_digest, std::uint64_t& last_digest);

    // The record that the passes keep: made, or found.
    void attach(record::run_record& record) { record_ = &record; }
    const std::string& record_path() const { return record_->path(); }

    // Whether the file is still as the record says it left it: its length,
    // its first and last sectors, and each sector of the window either
    // before or after. Reads only.
    bool fits();

    // From the state in force to the whole run done, batch by batch, looking
    // for signals between chunks, the record gone once the file is on the
    // disk. `fresh`: the window is all as its digests were taken, so it is
    // transformed without a look. Otherwise what stopped it, with the record
    // in force.
    pass_result forward(bool fresh);

    // From the state in force back to the original bytes and length, on the
    // same threads, taking no signal; the record gone once the file is on
    // the disk.
    pass_result roll_back();

private:
    enum class form { original, transformed };

    // What became of chunks that each go on whatever another one meets.
    struct chunk_failures {
        const char* failure = nullptr; // the lowest failing chunk's
        std::uint64_t lowest = 0;
        std::uint64_t highest = 0;
    };
    using chunk_action = std::function<const char*(std::uint64_t chunk, unsigned char* data)>;

    // What the forward pass did to a chunk of its window.
    enum class touch : unsigned char { none, begun, whole };
    static constexpr std::uint64_t no_cut = ~std::uint64_t{0};

    template <typename Visit>
    void for_each_sector(std::uint64_t chunk, std::size_t length, Visit visit) const;
    void note_cut(std::uint64_t length) const;
    bool still_holds(std::uint64_t chunk) const;
    std::size_t present_length(std::uint64_t chunk) const;
    void note_touched(std::uint64_t chunk, touch how);
    touch touched(std::uint64_t chunk) const;
    bool cut_back();
    const char* put_back_cut(std::uint64_t chunk, unsigned char* data);
    void note_split(std::uint64_t offset, std::size_t length);
    static std::size_t digest_index(std::uint64_t first, std::uint64_t sector);
    std::uint64_t chunk_count() const;
    std::uint64_t chunk_length(std::uint64_t chunk) const;
    const char* read_chunk(std::uint64_t chunk, unsigned char* data) const;
    void apply(form to, unsigned char* data, std::size_t length) const;
    std::optional<std::size_t> classify(const record::run_state& state, std::uint64_t sector, unsigned char* data,
                                        std::size_t length) const;
    const char* hash_batch(std::uint64_t first, std::uint64_t end, form now, record::run_state& state);
    const char* transform_chunk(std::uint64_t chunk, form to, unsigned char* data);
    pass_result transform_batch(std::uint64_t first, std::uint64_t end);
    chunk_failures run_every(std::uint64_t first, std::uint64_t end, const chunk_action& action);
    byte_range doubt(std::uint64_t below, const chunk_failures& failed) const;
    chunk_failures settle(form to);
    const char* settle_chunk(std::uint64_t chunk, form to, unsigned char* data);
    bool check_chunk(std::uint64_t chunk, unsigned char* data) const;
    bool sector_fits(std::uint64_t sector, std::uint64_t digest);
    const char* grow();
    bool cut_fill();
    const char* sync();
    pass_result forward_windows(bool fresh);
    pass_result roll_back_windows();
    const char* with_sync(const char*& synced, const std::function<const char*()>& work);

    aes& cipher_;
    bool encrypting_;
    BFile& reader_;
    BFile& file_;
    const record_keys& keys_;
    chunk_buffer& buffer_;
    progress_report progress_; // one for the whole run: no count is told twice
    std::uint64_t size_;
    record::run_record* record_ = nullptr;
    bool grown_ = false;
    mutable std::atomic<std::uint64_t> cut_at_{no_cut}; // the length seen when the file was found shorter
    std::array<std::atomic<touch>, batch_chunks> touched_{};
    std::uint64_t touched_first_ = 0;
    bool touched_known_ = false; // touched_ tells of the window in force
    byte_range split_;           // a block cut in two by someone else, left changed
    std::atomic<std::uint64_t> bytes_done_{0};
};

} // namespace cli
