// SPDX-License-Identifier: MIT
#include "run.h"

#include "aes.h"
#include "chunks.h"
#include "private_channel.h"
#include "signals.h"
#include "storage/File.h"
#include "support/Locked.h"
#include "support/Wipe.h"
#include "texts.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

namespace {

static_assert(chunk_size >= BFile::buffer_size, "a chunk goes straight to the file, past BFile's buffer");

std::uint64_t whole_blocks(std::uint64_t bytes) { return (bytes + block_size - 1) / block_size * block_size; }

// Blocks and texts in one file would leave it useless.
bool is_standard_output(const BFile& file) {
    struct stat out;
    struct stat file_stat;
    return fstat(STDOUT_FILENO, &out) == 0 && file.GetStat(&file_stat) == B_OK && out.st_dev == file_stat.st_dev &&
           out.st_ino == file_stat.st_ino;
}

// One file by two paths (the same path, a hard link, a symbolic link) is
// transformed in place.
bool same_file(const BFile& a, const BFile& b) {
    struct stat sa;
    struct stat sb;
    return a.GetStat(&sa) == B_OK && b.GetStat(&sb) == B_OK && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The whole result's blocks are set aside before the first write, so that a
// full disk or quota stops the run while every file is still as it was: a
// sparse file in place needs blocks for its holes once they are written.
// Where the file system cannot set blocks aside, the run goes on as before.
bool has_room(BFile& output, std::uint64_t size) {
    const status_t status = output.Reserve(static_cast<off_t>(whole_blocks(size)));
    return status != -ENOSPC && status != -EDQUOT;
}

// The run over its open files: the transform, and every way back from it.
class file_run {
public:
    file_run(aes& cipher, direction dir, BFile& input, BFile& output, chunk_buffer& buffer, int progress_fd)
        : cipher_(cipher), dir_(dir), input_(input), output_(output), buffer_(buffer),
          in_place_(same_file(input, output)), progress_fd_(progress_fd) {}

    bool in_place() const { return in_place_; }

    // From the size query to the last write, then the end of the run.
    run_result transform();

private:
    const char* transform_chunks();
    const char* transform_chunk(std::uint64_t chunk, unsigned char* data);
    void apply(bool forward, unsigned char* data, std::size_t length) const;
    void note_lost(byte_range range);
    run_result stop(run_result result);
    void give_up_closed(run_result& result);
    void restore(run_result& result);
    bool restore_piece(byte_range piece);
    byte_range undo_growth();
    byte_range changed_span() const;

    aes& cipher_;
    direction dir_;
    BFile& input_;
    BFile& output_;
    chunk_buffer& buffer_; // the caller's thread's, and the restore's
    bool in_place_;
    int progress_fd_;
    std::uint64_t size_ = 0;
    std::atomic<std::uint64_t> bytes_done_{0}; // of the input, transformed and written whole
    written_ranges written_;
    std::mutex lost_lock_;
    byte_range lost_; // written over and not put back, when that failed mid-write
    int signal_ = 0;
};

run_result file_run::transform() {
    run_result result;
    // 64 bits, so that a file of 4 GiB or more is transformed whole.
    off_t size = 0;
    if (input_.GetSize(&size) != B_OK) {
        // An input whose size cannot be had cannot be read either.
        result.failure = read_failure;
        return stop(result);
    }
    size_ = static_cast<std::uint64_t>(size);
    if (!has_room(output_, size_)) {
        result.failure = write_failure;
        return stop(result);
    }
    if ((signal_ = take_ending_signal()) != 0) {
        return stop(result);
    }
    std::cout << (dir_ == direction::encrypt ? encrypting_text : decrypting_text) << std::flush;
    result.progress_shown = true;
    result.failure = transform_chunks();
    // Another thread may fail while this one takes a signal. One thread would
    // have stopped at the failure without looking for signals again: so the
    // failure is reported, and the restore covers both.
    if (result.failure != nullptr) {
        signal_ = 0;
    }
    if (result.failure != nullptr || signal_ != 0) {
        return stop(result);
    }
    // The last moment the run can still be undone. Past it the run is
    // complete, and a signal that comes later is never taken.
    if ((signal_ = take_ending_signal()) != 0) {
        return stop(result);
    }
    if (output_.Unset() != B_OK) {
        result.failure = write_failure;
        give_up_closed(result);
    }
    return result;
}

// The close failed and took the descriptor with it: a file the run made goes
// by its path, and one changed in place can no longer be put back.
void file_run::give_up_closed(run_result& result) {
    if (output_.Created()) {
        output_.RemoveCreated();
    } else if (in_place_ && size_ > 0) {
        result.restore_failed = true;
        result.in_doubt = {0, whole_blocks(size_)};
    }
}

// Every chunk is read whole before its result is written over the same
// offsets (up to the zero fill past the end of the input): in place, a write
// only ever covers bytes already read, whatever thread does which chunk and
// in whatever order. The signals are looked for on this thread alone. The
// failure of the lowest failing chunk, or nullptr once all bytes are
// transformed or a signal was taken.
const char* file_run::transform_chunks() {
    const std::uint64_t count = (size_ + chunk_size - 1) / chunk_size;
    const chunk_step step = [this](std::uint64_t chunk, const chunk_buffer& buffer) {
        return transform_chunk(chunk, buffer.data());
    };
    // Told on this thread alone, where the signals are looked for too.
    progress_report progress(progress_fd_, size_);
    const chunk_poll poll = [this, &progress] {
        progress.done(bytes_done_);
        return (signal_ = take_ending_signal()) != 0;
    };
    const chunks_done done = run_chunks(count, threads_for(size_), buffer_, step, poll);
    progress.done(bytes_done_);
    // What was written whole, in order, so that neighbours merge.
    auto undone = done.undone.begin();
    for (std::uint64_t chunk = 0; chunk < done.taken; ++chunk) {
        if (undone != done.undone.end() && *undone == chunk) {
            ++undone;
            continue;
        }
        const std::uint64_t offset = chunk * chunk_size;
        written_.add({offset, whole_blocks(std::min<std::uint64_t>(chunk_size, size_ - offset))});
    }
    return done.failure;
}

const char* file_run::transform_chunk(std::uint64_t chunk, unsigned char* data) {
    const std::uint64_t offset = chunk * chunk_size;
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, size_ - offset));
    // Only the last chunk can end in a partial block.
    const std::size_t length = whole_blocks(count);
    std::memset(data + count, 0, length - count);
    const auto at = static_cast<off_t>(offset);
    if (input_.ReadAt(at, data, count) != static_cast<ssize_t>(count)) {
        return read_failure;
    }
    apply(true, data, length);
    const ssize_t written = output_.WriteAt(at, data, length);
    if (written == static_cast<ssize_t>(length)) {
        bytes_done_ += count;
        return nullptr;
    }
    // A part of the chunk went out: transformed back, the buffer holds its
    // original bytes again.
    if (in_place_ && written > 0) {
        apply(false, data, length);
        if (output_.WriteAt(at, data, static_cast<std::size_t>(written)) != written) {
            note_lost({offset, length});
        }
    }
    return write_failure;
}

// The run's direction forward, the other one backward, over whole blocks
// where they lie.
void file_run::apply(bool forward, unsigned char* data, std::size_t length) const {
    if (forward == (dir_ == direction::encrypt)) {
        cipher_.encrypt_blocks(data, data, length / block_size);
    } else {
        cipher_.decrypt_blocks(data, data, length / block_size);
    }
}

void file_run::note_lost(byte_range range) {
    const std::lock_guard<std::mutex> hold(lost_lock_);
    if (lost_.length == 0) {
        lost_ = range;
        return;
    }
    const std::uint64_t start = std::min(lost_.offset, range.offset);
    lost_ = {start, std::max(lost_.end(), range.end()) - start};
}

// Every way out of a run that did not complete: in place the file is put
// back; a file the run created goes; one that was there keeps its size and
// gets back the blocks set aside for it.
run_result file_run::stop(run_result result) {
    result.signal = signal_;
    if (in_place_) {
        restore(result);
    } else if (output_.Created()) {
        output_.RemoveCreated();
    } else {
        output_.Unreserve();
    }
    return result;
}

// Each block written is transformed back with the same key, from the last
// piece to the first, so that a restore that fails halfway leaves only the
// beginning in doubt for a run that went from start to end.
void file_run::restore(run_result& result) {
    while (!written_.empty()) {
        const byte_range piece = written_.last_piece(chunk_size);
        if (!restore_piece(piece)) {
            break;
        }
        written_.drop_last_piece(piece.length);
    }
    // Once every piece is back, only the length can still be wrong.
    const byte_range in_doubt = written_.empty() && lost_.length == 0 ? undo_growth() : changed_span();
    output_.Unreserve();
    if (in_doubt.length != 0) {
        result.restore_failed = true;
        result.in_doubt = in_doubt;
    }
}

// The zero fill's growth is undone. A file that someone else cut shorter
// stays so, and what another writer added past the fill stays too. The bytes
// past the original length when they could not be cut, or nothing.
byte_range file_run::undo_growth() {
    const std::uint64_t filled = whole_blocks(size_);
    if (filled == size_) {
        return {};
    }
    struct stat st;
    if (output_.GetStat(&st) != B_OK) {
        return {size_, filled - size_};
    }
    const auto now = static_cast<std::uint64_t>(st.st_size);
    if (now <= size_ || now > filled || output_.SetSize(static_cast<off_t>(size_)) == B_OK) {
        return {};
    }
    return {size_, now - size_};
}

// What is still changed after a restore that stopped short.
byte_range file_run::changed_span() const {
    if (written_.empty() || lost_.length == 0) {
        return written_.empty() ? lost_ : written_.span();
    }
    const byte_range span = written_.span();
    const std::uint64_t start = std::min(span.offset, lost_.offset);
    const std::uint64_t end = std::max(span.end(), lost_.end());
    return {start, end - start};
}

bool file_run::restore_piece(byte_range piece) {
    const auto at = static_cast<off_t>(piece.offset);
    const ssize_t got = input_.ReadAt(at, buffer_.data(), piece.length);
    if (got < 0) {
        return false;
    }
    // What someone else cut off is gone, not changed; a block cut in two
    // cannot be transformed back.
    const auto present = static_cast<std::size_t>(got);
    if (present % block_size != 0) {
        return false;
    }
    apply(false, buffer_.data(), present);
    return output_.WriteAt(at, buffer_.data(), present) == got;
}

// Keyed for both directions in place, to put the file back; otherwise for the
// run's direction alone.
void set_key(aes& cipher, const run_request& request, bool both_ways) {
    const bool decrypting = both_ways || request.dir == direction::decrypt;
    cipher.key(request.key, request.bits, decrypting ? aes::for_decrypt : aes::for_encrypt);
}

// The output is never truncated: it may be the input itself. The run takes
// it whole or refuses it while another run holds it, so that a file is only
// ever transformed by whole runs.
const char* lock(BFile& output) {
    const status_t status = output.Lock();
    // A file system without locks cannot keep two runs apart.
    return status == -EWOULDBLOCK ? busy_failure : nullptr;
}

run_result refusal(const char* failure, bool show_usage) {
    run_result result;
    result.failure = failure;
    result.show_usage = show_usage;
    return result;
}

[[gnu::noinline]] run_result open_and_run(const run_request& request, aes& cipher) {
    const ScopedWipe key_wipe(request.key, request.bits / 8);
    set_key(cipher, request, false);
    chunk_buffer buffer;
    BFile input(request.input, B_READ_ONLY);
    if (input.InitCheck() != B_OK) {
        return refusal(input_open_failure, true);
    }
    BFile output(request.output, B_WRITE_ONLY | B_CREATE_FILE);
    if (output.InitCheck() != B_OK || is_standard_output(output)) {
        return refusal(output_open_failure, true);
    }
    if (const char* failure = lock(output)) {
        // A file this run made and another took at once is the other's.
        return refusal(failure, false);
    }
    file_run run(cipher, request.dir, input, output, buffer, request.progress_fd);
    // An input that another run changes in place would be read half changed.
    // In place the output's lock covers it: a second lock on the same file
    // would conflict with it, even in this process.
    if (!run.in_place() && input.LockShared() == -EWOULDBLOCK) {
        if (output.Created()) {
            output.RemoveCreated();
        }
        return refusal(input_busy_failure, false);
    }
    if (run.in_place() && request.dir == direction::encrypt) {
        set_key(cipher, request, true);
    }
    wipe(request.key, request.bits / 8);
    // What key setup worked with stays below this frame, and the C library
    // copied the key text through the vector registers.
    aes_clear_traces<16 * 1024>();
    return run.transform();
}

} // namespace

run_result run_files(const run_request& request) {
    hold_ending_signals();
    aes cipher;
    const ScopedWipe cipher_wipe(&cipher, sizeof cipher);
    // The key schedule stays in memory, not in swap.
    lock_in_memory(&cipher, sizeof cipher);
    return open_and_run(request, cipher);
}

int report(const run_result& result, const char* usage_text) {
    if (result.failure == nullptr && result.signal == 0) {
        std::cout << complete_text << std::endl;
        return 0;
    }
    if (result.progress_shown && (result.failure != nullptr || result.restore_failed)) {
        std::cout << '\n';
    }
    if (result.show_usage) {
        std::cout << usage_text << std::endl;
    }
    if (result.failure != nullptr) {
        std::cout << error_prefix << result.failure << std::endl;
    }
    if (result.restore_failed) {
        std::cout << error_prefix << restore_failure << " Its bytes " << result.in_doubt.offset << " to "
                  << result.in_doubt.end() - 1 << " may be changed." << std::endl;
    }
    if (result.signal != 0) {
        std::cout << std::flush;
        end_by_signal(result.signal);
    }
    return 1;
}

} // namespace cli
