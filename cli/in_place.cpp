// SPDX-License-Identifier: MIT
#include "in_place.h"

#include "aes.h"
#include "signals.h"
#include "storage/File.h"
#include "support/Wipe.h"
#include "texts.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <system_error>
#include <thread>

namespace cli {

namespace {

std::uint64_t whole_blocks(std::uint64_t bytes) { return (bytes + block_size - 1) / block_size * block_size; }

} // namespace

template <typename Visit>
void in_place_run::for_each_sector(std::uint64_t chunk, std::size_t length, Visit visit) const {
    for (std::size_t at = 0; at < length; at += record::sector_size) {
        visit(chunk * sectors_per_chunk + at / record::sector_size, at,
              std::min<std::size_t>(record::sector_size, length - at));
    }
}

in_place_run::in_place_run(aes& cipher, bool encrypting, BFile& reader, BFile& file, std::uint64_t size,
                           const record_keys& keys, chunk_buffer& buffer, int progress_fd)
    : cipher_(cipher), encrypting_(encrypting), reader_(reader), file_(file), keys_(keys), buffer_(buffer),
      progress_(progress_fd, size), size_(size) {}

std::uint64_t in_place_run::chunk_count() const { return (size_ + chunk_size - 1) / chunk_size; }

std::uint64_t in_place_run::chunk_length(std::uint64_t chunk) const {
    return std::min<std::uint64_t>(chunk_size, whole_blocks(size_) - chunk * chunk_size);
}

// The chunk's bytes up to the zero fill, which need not be there yet: fewer
// bytes than the original length holds means that someone cut the file.
const char* in_place_run::read_chunk(std::uint64_t chunk, unsigned char* data) const {
    const std::uint64_t offset = chunk * chunk_size;
    const auto length = static_cast<std::size_t>(chunk_length(chunk));
    const ssize_t got = reader_.ReadAt(static_cast<off_t>(offset), data, length);
    const std::uint64_t needed = std::min<std::uint64_t>(length, size_ - offset);
    if (got < 0) {
        return read_failure;
    }
    if (static_cast<std::uint64_t>(got) < needed) {
        // Where the read found the end: another thread's write may have made
        // the file longer again since.
        note_cut(offset + static_cast<std::uint64_t>(got));
        return read_failure;
    }
    std::memset(data + got, 0, length - static_cast<std::size_t>(got));
    return nullptr;
}

// The file is shorter than it was: what lies past its end is gone, not
// changed, and the roll-back writes nothing there.
void in_place_run::note_cut(std::uint64_t now) const {
    std::uint64_t seen = cut_at_;
    while (now < seen && !cut_at_.compare_exchange_weak(seen, now)) {
    }
}

// Whether the file still reaches past the chunk's original bytes: a chunk
// read before someone cut the file shorter is not written past the cut,
// where it would make the file long again with the bytes the cut removed.
bool in_place_run::still_holds(std::uint64_t chunk) const {
    struct stat status;
    const std::uint64_t needed = std::min(chunk * chunk_size + chunk_length(chunk), size_);
    if (file_.GetStat(&status) != B_OK) {
        return false;
    }
    if (static_cast<std::uint64_t>(status.st_size) < needed) {
        note_cut(static_cast<std::uint64_t>(status.st_size));
        return false;
    }
    return true;
}

// The bytes of the chunk before the cut, if there is one.
std::size_t in_place_run::present_length(std::uint64_t chunk) const {
    const std::uint64_t offset = chunk * chunk_size;
    const std::uint64_t limit = std::min(cut_at_.load(), whole_blocks(size_));
    return offset >= limit ? 0 : static_cast<std::size_t>(std::min(chunk_length(chunk), limit - offset));
}

void in_place_run::apply(form to, unsigned char* data, std::size_t length) const {
    if ((to == form::transformed) == encrypting_) {
        cipher_.encrypt_blocks(data, data, length / block_size);
    } else {
        cipher_.decrypt_blocks(data, data, length / block_size);
    }
}

std::size_t in_place_run::digest_index(std::uint64_t first, std::uint64_t sector) {
    return static_cast<std::size_t>(sector - first * sectors_per_chunk);
}

const char* in_place_run::hash_batch(std::uint64_t first, std::uint64_t end, form now, record::run_state& state) {
    state.first = first;
    state.end = end;
    state.digests_of_transformed = now == form::transformed;
    const std::uint64_t last_byte = std::min(end * chunk_size, whole_blocks(size_));
    state.digests.assign(static_cast<std::size_t>((last_byte + record::sector_size - 1) / record::sector_size -
                                                  first * sectors_per_chunk),
                         0);
    const chunk_step step = [&](std::uint64_t index, const chunk_buffer& buffer) -> const char* {
        const std::uint64_t chunk = first + index;
        unsigned char* data = buffer.data();
        if (const char* failure = read_chunk(chunk, data)) {
            return failure;
        }
        for_each_sector(chunk, static_cast<std::size_t>(chunk_length(chunk)),
                        [&](std::uint64_t sector, std::size_t at, std::size_t length) {
                            state.digests[digest_index(first, sector)] = keys_.digest(sector, data + at, length);
                        });
        return nullptr;
    };
    return run_chunks(end - first, threads_for(size_), buffer_, step, [] { return 0; }).failure;
}

// Reads the chunk, transforms it into the form `to` and writes it back.
const char* in_place_run::transform_chunk(std::uint64_t chunk, form to, unsigned char* data) {
    if (const char* failure = read_chunk(chunk, data)) {
        return failure;
    }
    const auto length = static_cast<std::size_t>(chunk_length(chunk));
    apply(to, data, length);
    const auto at = static_cast<off_t>(chunk * chunk_size);
    if (!still_holds(chunk)) {
        return read_failure;
    }
    note_touched(chunk, touch::begun);
    const ssize_t written = file_.WriteAt(at, data, length);
    if (written != static_cast<ssize_t>(length)) {
        // What went out is put back at once: a write cut inside a block
        // leaves bytes that no digest can tell.
        if (written > 0) {
            apply(to == form::original ? form::transformed : form::original, data, length);
            file_.WriteAt(at, data, static_cast<std::size_t>(written));
        }
        return write_failure;
    }
    note_touched(chunk, touch::whole);
    // The disk starts on it now, so that the batch's sync finds it done.
    file_.StartWriteBack(at, length);
    return nullptr;
}

void in_place_run::note_touched(std::uint64_t chunk, touch how) {
    if (touched_first_ <= chunk && chunk - touched_first_ < batch_chunks) {
        touched_[chunk - touched_first_] = how;
    }
}

// What this run wrote of the window, when it knows.
in_place_run::touch in_place_run::touched(std::uint64_t chunk) const {
    const record::run_state& state = record_->state();
    if (!touched_known_ || touched_first_ != state.first || chunk < state.first ||
        chunk - state.first >= batch_chunks) {
        return touch::begun;
    }
    return touched_[chunk - state.first];
}

pass_result in_place_run::transform_batch(std::uint64_t first, std::uint64_t end) {
    touched_first_ = first;
    touched_known_ = true;
    for (auto& chunk : touched_) {
        chunk = touch::none;
    }
    const chunk_step step = [&](std::uint64_t index, const chunk_buffer& buffer) -> const char* {
        const std::uint64_t chunk = first + index;
        const char* failure = transform_chunk(chunk, form::transformed, buffer.data());
        if (failure == nullptr) {
            bytes_done_ += std::min<std::uint64_t>(chunk_size, size_ - chunk * chunk_size);
        }
        return failure;
    };
    const chunk_poll poll = [&] {
        progress_.done(bytes_done_);
        return take_ending_signal();
    };
    const chunks_done done = run_chunks(end - first, threads_for(size_), buffer_, step, poll);
    progress_.done(bytes_done_);
    pass_result result;
    result.failure = done.failure;
    result.signal = done.signal;
    return result;
}

in_place_run::chunk_failures in_place_run::run_every(std::uint64_t first, std::uint64_t end,
                                                     const chunk_action& action) {
    std::mutex lock;
    chunk_failures failures;
    const chunk_step step = [&](std::uint64_t index, const chunk_buffer& buffer) -> const char* {
        const std::uint64_t chunk = first + index;
        if (const char* failure = action(chunk, buffer.data())) {
            const std::lock_guard<std::mutex> hold(lock);
            if (failures.failure == nullptr || chunk < failures.lowest) {
                failures.lowest = chunk;
                failures.failure = failure;
            }
            failures.highest = std::max(failures.highest, chunk);
        }
        // The other chunks go on: each one put back is one less in doubt.
        return nullptr;
    };
    run_chunks(end - first, threads_for(size_), buffer_, step, [] { return 0; });
    return failures;
}

// The bytes of chunks [0, below) and of the failed ones.
byte_range in_place_run::doubt(std::uint64_t below, const chunk_failures& failed) const {
    const std::uint64_t from = below > 0 || failed.failure == nullptr ? 0 : failed.lowest;
    const std::uint64_t until = failed.failure != nullptr ? std::max(below, failed.highest + 1) : below;
    const std::uint64_t end = std::min(until * chunk_size, whole_blocks(size_));
    return {from * chunk_size, end - from * chunk_size};
}

// How many of the sector's leading blocks are in the other form than the
// one its digest was taken of: 0 when none, all when the whole sector was
// written, some when a write of it was cut short; nullopt when the bytes are
// neither, which nothing may then write over. The bytes are left all in the
// form the digest was taken of.
std::optional<std::size_t> in_place_run::classify(const record::run_state& state, std::uint64_t sector,
                                                  unsigned char* data, std::size_t length) const {
    const form before = state.digests_of_transformed ? form::transformed : form::original;
    const std::uint64_t digest = state.digests[digest_index(state.first, sector)];
    if (keys_.digest(sector, data, length) == digest) {
        return 0;
    }
    const std::size_t blocks = length / block_size;
    apply(before, data, length);
    if (keys_.digest(sector, data, length) == digest) {
        return blocks;
    }
    // Block by block from the front, as a write that stopped short left it.
    apply(before == form::original ? form::transformed : form::original, data, length);
    for (std::size_t turned = 1; turned < blocks; ++turned) {
        apply(before, data + (turned - 1) * block_size, block_size);
        if (keys_.digest(sector, data, length) == digest) {
            return turned;
        }
    }
    return std::nullopt;
}

// Brings every sector of the chunk into the form `to`, writing only the
// bytes that were in the other one, and none past a cut.
const char* in_place_run::settle_chunk(std::uint64_t chunk, form to, unsigned char* data) {
    const touch written = touched(chunk);
    const std::size_t present = present_length(chunk);
    if (written == touch::none || present == 0) {
        return nullptr;
    }
    const std::size_t length = static_cast<std::size_t>(chunk_length(chunk));
    if (present == length) {
        if (const char* failure = read_chunk(chunk, data)) {
            return failure;
        }
    } else if (reader_.ReadAt(static_cast<off_t>(chunk * chunk_size), data, present) != static_cast<ssize_t>(present)) {
        return read_failure;
    }
    const record::run_state& state = record_->state();
    const form before = state.digests_of_transformed ? form::transformed : form::original;
    std::size_t from = chunk_size;
    std::size_t until = 0;
    const char* failure = nullptr;
    const auto changed = [&](std::size_t first, std::size_t last) {
        if (first < last) {
            from = std::min(from, first);
            until = std::max(until, last);
        }
    };
    for_each_sector(chunk, present, [&](std::uint64_t sector, std::size_t at, std::size_t bytes) {
        if (bytes < std::min<std::size_t>(record::sector_size, length - at)) {
            // Cut inside the sector: no digest covers what is left. A chunk
            // this run wrote whole is transformed; a block cut in two is lost.
            if (written != touch::whole || to != form::original) {
                failure = restore_failure;
                return;
            }
            const std::size_t whole = bytes / block_size * block_size;
            apply(to, data + at, whole);
            changed(at, at + whole);
            note_split(chunk * chunk_size + at + whole, bytes - whole);
            return;
        }
        const std::optional<std::size_t> turned = classify(state, sector, data + at, bytes);
        if (!turned) {
            failure = record_mismatch_failure;
            return;
        }
        if (to != before) {
            apply(to, data + at, bytes);
        }
        // The bytes now in the other form than they were on the disk.
        changed(to == before ? at : at + *turned * block_size, to == before ? at + *turned * block_size : at + bytes);
    });
    if (failure != nullptr) {
        return failure;
    }
    if (from < until) {
        const auto count = until - from;
        if (file_.WriteAt(static_cast<off_t>(chunk * chunk_size + from), data + from, count) !=
            static_cast<ssize_t>(count)) {
            return write_failure;
        }
    }
    return nullptr;
}

in_place_run::chunk_failures in_place_run::settle(form to) {
    const record::run_state& state = record_->state();
    return run_every(state.first, state.end,
                     [&](std::uint64_t chunk, unsigned char* data) { return settle_chunk(chunk, to, data); });
}

bool in_place_run::check_chunk(std::uint64_t chunk, unsigned char* data) const {
    if (read_chunk(chunk, data) != nullptr) {
        return false;
    }
    bool whole = true;
    for_each_sector(chunk, static_cast<std::size_t>(chunk_length(chunk)),
                    [&](std::uint64_t sector, std::size_t at, std::size_t length) {
                        whole = whole && classify(record_->state(), sector, data + at, length).has_value();
                    });
    return whole;
}

// A sector outside the window is in the form its place says, by the digest
// of its original content.
bool in_place_run::sector_fits(std::uint64_t sector, std::uint64_t digest) {
    const record::run_state& state = record_->state();
    const std::uint64_t chunk = sector / sectors_per_chunk;
    if (chunk >= state.first && chunk < state.end) {
        return true;
    }
    unsigned char* data = buffer_.data();
    if (read_chunk(chunk, data) != nullptr) {
        return false;
    }
    bool fits = false;
    for_each_sector(chunk, static_cast<std::size_t>(chunk_length(chunk)),
                    [&](std::uint64_t s, std::size_t at, std::size_t length) {
                        if (s == sector) {
                            if (chunk < state.first) {
                                apply(form::original, data + at, length);
                            }
                            fits = keys_.digest(s, data + at, length) == digest;
                        }
                    });
    return fits;
}

bool in_place_run::fits() {
    struct stat status;
    if (file_.GetStat(&status) != B_OK) {
        return false;
    }
    const auto now = static_cast<std::uint64_t>(status.st_size);
    if (now < size_ || now > whole_blocks(size_)) {
        return false;
    }
    const record::run_facts& facts = record_->facts();
    const std::uint64_t last_sector = (whole_blocks(size_) - 1) / record::sector_size;
    if (!sector_fits(0, facts.first_digest) || !sector_fits(last_sector, facts.last_digest)) {
        return false;
    }
    const record::run_state& state = record_->state();
    const chunk_step step = [&](std::uint64_t index, const chunk_buffer& buffer) -> const char* {
        return check_chunk(state.first + index, buffer.data()) ? nullptr : record_mismatch_failure;
    };
    return run_chunks(state.end - state.first, threads_for(size_), buffer_, step, [] { return 0; }).failure == nullptr;
}

const char* in_place_run::first_state(record::run_state& state, std::uint64_t& first_digest,
                                      std::uint64_t& last_digest) {
    const std::uint64_t end = std::min(batch_chunks, chunk_count());
    if (const char* failure = hash_batch(0, end, form::original, state)) {
        return failure;
    }
    // The first and the last sector's digests, which the window may not hold.
    first_digest = state.digests.front();
    last_digest = state.digests.back();
    const std::uint64_t last_chunk = chunk_count() - 1;
    record::run_state edges;
    if (end <= last_chunk) {
        if (const char* failure = hash_batch(last_chunk, last_chunk + 1, form::original, edges)) {
            return failure;
        }
        last_digest = edges.digests.back();
    }
    return nullptr;
}

// The zero fill's length is on the disk before any block of it is written:
// a cut could otherwise keep a last block's new bytes and not the length
// that holds them, and lose the block.
const char* in_place_run::grow() {
    const std::uint64_t filled = whole_blocks(size_);
    struct stat status;
    if (grown_ || filled == size_) {
        return nullptr;
    }
    if (file_.GetStat(&status) != B_OK) {
        return read_failure;
    }
    const auto now = static_cast<std::uint64_t>(status.st_size);
    if (now < filled) {
        // The fill's own bytes, as the original holds them.
        const unsigned char zeros[block_size] = {};
        const auto count = static_cast<std::size_t>(filled - now);
        if (file_.WriteAt(static_cast<off_t>(now), zeros, count) != static_cast<ssize_t>(count) ||
            file_.SyncData() != B_OK) {
            return write_failure;
        }
    }
    grown_ = true;
    return nullptr;
}

const char* in_place_run::sync() { return file_.SyncData() == B_OK ? nullptr : write_failure; }

// The batch written goes to the disk on a thread of its own while `work`
// reads the next one: the disk and the processors work at once. One after
// the other where no thread can be started.
const char* in_place_run::with_sync(const char*& synced, const std::function<const char*()>& work) {
    // Joined as it goes, whatever `work` throws.
    std::jthread syncing;
    try {
        syncing = std::jthread([this, &synced] { synced = sync(); });
    } catch (const std::system_error&) {
        synced = sync();
    }
    return work();
}

pass_result in_place_run::forward_windows(bool fresh) {
    pass_result result;
    const std::uint64_t count = chunk_count();
    bytes_done_ = std::min(record_->state().first * chunk_size, size_);
    if (const char* failure = record_->state().end == count ? grow() : nullptr) {
        result.failure = failure;
        return result;
    }
    for (;;) {
        const record::run_state& state = record_->state();
        pass_result batch;
        if (fresh) {
            batch = transform_batch(state.first, state.end);
        } else {
            batch.failure = settle(form::transformed).failure;
        }
        if (batch.failure != nullptr || batch.signal != 0) {
            // A failure on one thread while another takes a signal: the
            // failure is what one thread would have met.
            result.signal = batch.failure != nullptr ? 0 : batch.signal;
            result.failure = batch.failure;
            return result;
        }
        const char* failure = nullptr;
        if (state.end == count) {
            result.failure = sync();
            if (result.failure != nullptr) {
                return result;
            }
            break;
        }
        record::run_state next;
        const std::uint64_t end = std::min(state.end + batch_chunks, count);
        const char* synced = nullptr;
        const char* hashed = with_sync(synced, [&] { return hash_batch(state.end, end, form::original, next); });
        if ((failure = synced != nullptr ? synced : hashed) != nullptr ||
            (failure = end == count ? grow() : nullptr) != nullptr) {
            result.failure = failure;
            return result;
        }
        if (record_->write(next) != 0) {
            result.failure = record_write_failure;
            return result;
        }
        if ((result.signal = take_ending_signal()) != 0) {
            return result;
        }
        fresh = true;
    }
    if (record_->remove() != 0) {
        result.failure = record_write_failure;
        result.complete = true;
    }
    return result;
}

pass_result in_place_run::roll_back_windows() {
    // The zero fill goes too when the last block is no longer in doubt.
    const auto give_up = [this](const char* failure, byte_range in_doubt) {
        pass_result result;
        result.failure = failure;
        result.in_doubt = in_doubt;
        if (in_doubt.end() <= size_ / block_size * block_size) {
            cut_fill();
        }
        return result;
    };
    std::uint64_t first = record_->state().first;
    const std::uint64_t end = record_->state().end;
    struct stat status;
    if (file_.GetStat(&status) == B_OK && static_cast<std::uint64_t>(status.st_size) < size_) {
        note_cut(static_cast<std::uint64_t>(status.st_size));
    }
    if (!cut_back()) {
        return give_up(write_failure, doubt(end, {}));
    }
    if (const chunk_failures failed = settle(form::original); failed.failure != nullptr) {
        return give_up(failed.failure, doubt(first, failed));
    }
    if (sync() != nullptr) {
        return give_up(write_failure, doubt(end, {}));
    }
    if (const std::uint64_t cut = cut_at_ / chunk_size; cut < first) {
        // Below the window every chunk is transformed: the one cut in two
        // is put back as far as it goes, and those past it are gone.
        const chunk_failures failed = run_every(
            cut, cut + 1, [&](std::uint64_t chunk, unsigned char* data) { return put_back_cut(chunk, data); });
        if (failed.failure != nullptr) {
            return give_up(failed.failure, doubt(cut, failed));
        }
        first = cut;
    }
    while (first > 0) {
        const std::uint64_t from = first > batch_chunks ? first - batch_chunks : 0;
        record::run_state back;
        if (const char* failure = hash_batch(from, first, form::transformed, back)) {
            return give_up(failure, doubt(first, {}));
        }
        if (record_->write(back) != 0) {
            return give_up(record_write_failure, doubt(first, {}));
        }
        const chunk_failures failed = run_every(from, first, [&](std::uint64_t chunk, unsigned char* data) {
            return transform_chunk(chunk, form::original, data);
        });
        if (failed.failure != nullptr) {
            return give_up(failed.failure, doubt(from, failed));
        }
        if (sync() != nullptr) {
            return give_up(write_failure, doubt(first, {}));
        }
        first = from;
    }
    if (!cut_fill()) {
        const std::uint64_t filled = whole_blocks(size_);
        return give_up(write_failure, {size_, filled - size_});
    }
    if (record_->remove() != 0) {
        // The file is as it was; a record of nothing left to do stays.
        return give_up(record_write_failure, {});
    }
    if (split_.length > 0) {
        return give_up(restore_failure, split_);
    }
    return {};
}

// The zero fill's growth undone: a file someone else cut shorter stays so,
// and what another writer added past the fill stays too.
// The run's own writes past a cut go: no byte stays at or past the length
// seen when the file was found shorter.
bool in_place_run::cut_back() {
    struct stat status;
    if (cut_at_ == no_cut) {
        return true;
    }
    if (file_.GetStat(&status) != B_OK) {
        return false;
    }
    return static_cast<std::uint64_t>(status.st_size) <= cut_at_ || file_.SetSize(static_cast<off_t>(cut_at_)) == B_OK;
}

const char* in_place_run::put_back_cut(std::uint64_t chunk, unsigned char* data) {
    const std::size_t present = present_length(chunk);
    if (present == 0) {
        return nullptr;
    }
    if (reader_.ReadAt(static_cast<off_t>(chunk * chunk_size), data, present) != static_cast<ssize_t>(present)) {
        return read_failure;
    }
    const std::size_t whole = present / block_size * block_size;
    apply(form::original, data, whole);
    if (file_.WriteAt(static_cast<off_t>(chunk * chunk_size), data, whole) != static_cast<ssize_t>(whole)) {
        return write_failure;
    }
    note_split(chunk * chunk_size + whole, present - whole);
    return nullptr;
}

// A block cut in two cannot be transformed back: what is left of it stays
// changed, and is named alone.
void in_place_run::note_split(std::uint64_t offset, std::size_t length) {
    if (length > 0) {
        split_ = {offset, length};
    }
}

bool in_place_run::cut_fill() {
    const std::uint64_t filled = whole_blocks(size_);
    struct stat status;
    if (filled == size_) {
        return true;
    }
    if (file_.GetStat(&status) != B_OK) {
        return false;
    }
    const auto now = static_cast<std::uint64_t>(status.st_size);
    if (now <= size_ || now > filled) {
        return true;
    }
    return file_.SetSize(static_cast<off_t>(size_)) == B_OK && sync() == nullptr;
}

// An allocation that fails ends the pass like any failure: the record in
// force covers what was written, for the roll-back or the next run.
pass_result in_place_run::forward(bool fresh) {
    try {
        return forward_windows(fresh);
    } catch (const std::bad_alloc&) {
        pass_result result;
        result.failure = memory_failure;
        return result;
    }
}

pass_result in_place_run::roll_back() {
    try {
        return roll_back_windows();
    } catch (const std::bad_alloc&) {
        pass_result result;
        result.failure = memory_failure;
        result.in_doubt = doubt(record_->state().end, {});
        return result;
    }
}

} // namespace cli
