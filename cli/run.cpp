#include "run.h"

#include "aes.h"
#include "private_channel.h"
#include "signals.h"
#include "storage/File.h"
#include "support/Locked.h"
#include "support/Wipe.h"
#include "texts.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

namespace {

static_assert(chunk_size >= BFile::buffer_size, "a chunk goes straight to the file, past BFile's buffer");
// The kernel copies to and from the page cache half again as fast when the
// chunk starts on a page, where malloc's alignment of 16 would leave it.
constexpr std::align_val_t chunk_alignment{4096};

// They hold the file's content, plaintext on one side or the other: kept out
// of swap where the lock limit allows, and wiped before they are given back.
class chunk_pair {
public:
    chunk_pair() {
        lock_in_memory(in, chunk_size);
        lock_in_memory(out, chunk_size);
    }
    ~chunk_pair() {
        for (unsigned char* chunk : {out, in}) {
            wipe(chunk, chunk_size);
            ::operator delete[](chunk, chunk_alignment);
        }
    }
    chunk_pair(const chunk_pair&) = delete;
    chunk_pair& operator=(const chunk_pair&) = delete;

    unsigned char* const in = new (chunk_alignment) unsigned char[chunk_size];
    unsigned char* const out = new (chunk_alignment) unsigned char[chunk_size];
};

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
    file_run(aes& cipher, direction dir, BFile& input, BFile& output, chunk_pair& chunks, int progress_fd)
        : cipher_(cipher), dir_(dir), input_(input), output_(output), chunks_(chunks),
          in_place_(same_file(input, output)), progress_fd_(progress_fd) {}

    bool in_place() const { return in_place_; }

    // From the size query to the last write, then the end of the run.
    run_result transform();

private:
    const char* transform_chunks();
    const char* transform_chunk(std::uint64_t offset, std::size_t count);
    run_result stop(run_result result);
    void restore(run_result& result);
    bool restore_piece(byte_range piece);

    aes& cipher_;
    direction dir_;
    BFile& input_;
    BFile& output_;
    chunk_pair& chunks_;
    bool in_place_;
    int progress_fd_;
    std::uint64_t size_ = 0;
    written_ranges written_;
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
    }
    return result;
}

// Every chunk is read whole before its result is written over the same
// offsets (up to the zero fill past the end of the input): in place, a write
// only ever covers bytes already read. The failure, or nullptr once all bytes
// are transformed or a signal was taken.
const char* file_run::transform_chunks() {
    progress_report progress(progress_fd_, size_);
    for (std::uint64_t offset = 0; offset < size_; offset += chunk_size) {
        if ((signal_ = take_ending_signal()) != 0) {
            return nullptr;
        }
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, size_ - offset));
        if (const char* failure = transform_chunk(offset, count)) {
            return failure;
        }
        progress.done(offset + count);
    }
    return nullptr;
}

const char* file_run::transform_chunk(std::uint64_t offset, std::size_t count) {
    // Only the last chunk can end in a partial block.
    const std::size_t length = whole_blocks(count);
    std::memset(chunks_.in + count, 0, length - count);
    const auto at = static_cast<off_t>(offset);
    if (input_.ReadAt(at, chunks_.in, count) != static_cast<ssize_t>(count)) {
        return read_failure;
    }
    (cipher_.*(dir_ == direction::encrypt ? &aes::encrypt_blocks : &aes::decrypt_blocks))(chunks_.in, chunks_.out,
                                                                                          length / block_size);
    const ssize_t written = output_.WriteAt(at, chunks_.out, length);
    if (written == static_cast<ssize_t>(length)) {
        written_.add({offset, length});
        return nullptr;
    }
    // A part of the chunk went out: its original bytes are still at hand.
    if (in_place_ && written > 0 && output_.WriteAt(at, chunks_.in, static_cast<std::size_t>(written)) != written) {
        lost_ = {offset, length};
    }
    return write_failure;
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
    struct stat st;
    bool done = written_.empty() && lost_.length == 0 && output_.GetStat(&st) == B_OK;
    // The zero fill's growth is undone; a file that someone else cut shorter
    // stays so.
    if (done && static_cast<std::uint64_t>(st.st_size) > size_) {
        done = output_.SetSize(static_cast<off_t>(size_)) == B_OK;
    }
    output_.Unreserve();
    if (!done) {
        result.restore_failed = true;
        const byte_range span = written_.span();
        const std::uint64_t start = lost_.length == 0 ? span.offset : std::min(span.offset, lost_.offset);
        const std::uint64_t end = std::max(span.end(), lost_.end());
        result.in_doubt = {start, end - start};
    }
}

bool file_run::restore_piece(byte_range piece) {
    const auto at = static_cast<off_t>(piece.offset);
    const ssize_t got = input_.ReadAt(at, chunks_.in, piece.length);
    if (got < 0) {
        return false;
    }
    // What someone else cut off is gone, not changed; a block cut in two
    // cannot be transformed back.
    const auto present = static_cast<std::size_t>(got);
    if (present % block_size != 0) {
        return false;
    }
    (cipher_.*(dir_ == direction::encrypt ? &aes::decrypt_blocks : &aes::encrypt_blocks))(chunks_.in, chunks_.out,
                                                                                          present / block_size);
    return output_.WriteAt(at, chunks_.out, present) == got;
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
    chunk_pair chunks;
    BFile input(request.input, B_READ_ONLY);
    if (input.InitCheck() != B_OK) {
        return refusal(input_open_failure, true);
    }
    BFile output(request.output, B_WRITE_ONLY | B_CREATE_FILE);
    if (output.InitCheck() != B_OK || is_standard_output(output)) {
        if (output.Created()) {
            output.RemoveCreated();
        }
        return refusal(output_open_failure, true);
    }
    if (const char* failure = lock(output)) {
        // A file this run made and another took at once is the other's.
        return refusal(failure, false);
    }
    file_run run(cipher, request.dir, input, output, chunks, request.progress_fd);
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
