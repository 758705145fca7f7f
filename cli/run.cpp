// SPDX-License-Identifier: MIT
#include "run.h"

#include "aes.h"
#include "chunks.h"
#include "in_place.h"
#include "private_channel.h"
#include "run_record.h"
#include "signals.h"
#include "storage/File.h"
#include "support/Locked.h"
#include "support/Wipe.h"
#include "texts.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <sys/random.h>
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

// What the run set aside and did not keep goes back: blocks past the end,
// and the holes Reserve() filled that read as zeros again (never written, or
// put back). The file's bytes stay as they are.
void give_back_space(BFile& output) {
    output.Unreserve();
    output.PunchHoles(output.ReservedHoles());
}

// The whole result's blocks are set aside before the first write, so that a
// full disk or quota stops the run while every file is still as it was: a
// sparse file in place needs blocks for its holes once they are written.
// Where the file system cannot set blocks aside, the run goes on as before.
bool has_room(BFile& output, std::uint64_t size) {
    const status_t status = output.Reserve(static_cast<off_t>(whole_blocks(size)));
    return status != -ENOSPC && status != -EDQUOT;
}

std::optional<record::file_identity> identity(const BNode& node) {
    struct statx status {};
    if (node.GetStatx(&status) != B_OK) {
        return std::nullopt;
    }
    return record::identity_from(status);
}

run_result refusal(const char* failure, bool show_usage) {
    run_result result;
    result.failure = failure;
    result.show_usage = show_usage;
    return result;
}

run_result refusal(const char* failure, std::string detail) {
    run_result result;
    result.failure = failure;
    result.detail = std::move(detail);
    return result;
}

// A path as the shell takes it back whole.
std::string quoted(const char* path) {
    std::string text = "'";
    for (const char* c = path; *c != '\0'; ++c) {
        text += *c == '\'' ? std::string("'\\''") : std::string(1, *c);
    }
    return text + "'";
}

// What to type to finish or undo the run that a record holds.
std::string recovery_commands(const record::run_facts& facts, const char* path) {
    const std::string bits = std::to_string(facts.bits);
    const std::string file = " KEY " + quoted(path) + " " + quoted(path);
    const std::string finish = std::string(facts.encrypting ? "-e" : "-d") + bits;
    const std::string undo = std::string(facts.encrypting ? "-d" : "-e") + bits;
    return std::string("It was being ") + (facts.encrypting ? "encrypted" : "decrypted") + " with a " + bits +
           "-bit key. Finish it with ferncrypt " + finish + file + " or undo it with ferncrypt " + undo + file +
           ", KEY being that run's key.";
}

// A run with an output of its own: the transform, and the way out of it.
class new_output_run {
public:
    new_output_run(aes& cipher, direction dir, BFile& input, BFile& output, chunk_buffer& buffer, int progress_fd)
        : cipher_(cipher), dir_(dir), input_(input), output_(output), buffer_(buffer), progress_fd_(progress_fd) {}

    // From the size query to the last write, then the end of the run; a
    // failed allocation ends it as any failure does.
    run_result transform();

private:
    run_result transform_file();
    const char* transform_chunk(std::uint64_t chunk, unsigned char* data);
    run_result stop(run_result result);

    aes& cipher_;
    direction dir_;
    BFile& input_;
    BFile& output_;
    chunk_buffer& buffer_;
    int progress_fd_;
    std::uint64_t size_ = 0;
    std::atomic<std::uint64_t> bytes_done_{0};
    bool progress_shown_ = false;
};

run_result new_output_run::transform() {
    try {
        return transform_file();
    } catch (const std::bad_alloc&) {
        run_result result;
        result.failure = memory_failure;
        result.progress_shown = progress_shown_;
        return stop(result);
    }
}

run_result new_output_run::transform_file() {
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
    if ((result.signal = take_ending_signal()) != 0) {
        return stop(result);
    }
    std::cout << (dir_ == direction::encrypt ? encrypting_text : decrypting_text) << std::flush;
    result.progress_shown = progress_shown_ = true;
    const std::uint64_t count = (size_ + chunk_size - 1) / chunk_size;
    const chunk_step step = [this](std::uint64_t chunk, const chunk_buffer& buffer) {
        return transform_chunk(chunk, buffer.data());
    };
    progress_report progress(progress_fd_, size_);
    const chunk_poll poll = [this, &progress] {
        progress.done(bytes_done_);
        return take_ending_signal();
    };
    const chunks_done done = run_chunks(count, threads_for(size_), buffer_, step, poll);
    progress.done(bytes_done_);
    result.failure = done.failure;
    // Another thread may fail while this one takes a signal: the failure is
    // what one thread would have met.
    result.signal = done.failure != nullptr ? 0 : done.signal;
    if (result.failure != nullptr || result.signal != 0 || (result.signal = take_ending_signal()) != 0) {
        return stop(result);
    }
    if (output_.Unset() != B_OK) {
        // The close failed and took the descriptor with it: the file goes by
        // its path.
        result.failure = write_failure;
        if (output_.Created()) {
            output_.RemoveCreated();
        }
        return result;
    }
    result.ending = run_ending::done;
    return result;
}

const char* new_output_run::transform_chunk(std::uint64_t chunk, unsigned char* data) {
    const std::uint64_t offset = chunk * chunk_size;
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, size_ - offset));
    // Only the last chunk can end in a partial block.
    const std::size_t length = whole_blocks(count);
    std::memset(data + count, 0, length - count);
    const auto at = static_cast<off_t>(offset);
    if (input_.ReadAt(at, data, count) != static_cast<ssize_t>(count)) {
        return read_failure;
    }
    if (dir_ == direction::encrypt) {
        cipher_.encrypt_blocks(data, data, length / block_size);
    } else {
        cipher_.decrypt_blocks(data, data, length / block_size);
    }
    if (output_.WriteAt(at, data, length) != static_cast<ssize_t>(length)) {
        return write_failure;
    }
    bytes_done_ += count;
    return nullptr;
}

// A file the run created goes; one that was there keeps its size and gets
// back the blocks set aside for it.
run_result new_output_run::stop(run_result result) {
    if (output_.Created()) {
        output_.RemoveCreated();
    } else {
        give_back_space(output_);
    }
    return result;
}

// An in-place run, with its record from before its first write to the end.
class recorded_run {
public:
    recorded_run(aes& cipher, const run_request& request, BFile& input, BFile& output, chunk_buffer& buffer)
        : cipher_(cipher), request_(request), input_(input), output_(output), buffer_(buffer) {}

    // A failed allocation before the first write refuses the run; one
    // after it ends the passes as any failure does.
    run_result run();

private:
    run_result run_in_place();
    run_result start(const record::file_identity& file, std::uint64_t size);
    run_result take_up(record::run_record& found);
    run_result finish(in_place_run& pass, run_result result, bool fresh);
    run_result end(run_result result, const pass_result& rolled);

    aes& cipher_;
    const run_request& request_;
    BFile& input_;
    BFile& output_;
    chunk_buffer& buffer_;
    bool progress_shown_ = false;
};

run_result recorded_run::run() {
    try {
        return run_in_place();
    } catch (const std::bad_alloc&) {
        give_back_space(output_);
        run_result result;
        result.failure = memory_failure;
        result.progress_shown = progress_shown_;
        return result;
    }
}

run_result recorded_run::run_in_place() {
    const std::optional<record::file_identity> file = identity(output_);
    off_t size = 0;
    if (!file || input_.GetSize(&size) != B_OK) {
        return refusal(read_failure, false);
    }
    bool unreadable = false;
    std::optional<record::run_record> found = record::run_record::find(*file, unreadable);
    if (found) {
        return take_up(*found);
    }
    if (unreadable) {
        return refusal(record_write_failure, record::run_record::folder() +
                                                 " cannot be read: nothing was changed. Set XDG_STATE_HOME to a "
                                                 "folder of your own.");
    }
    return start(*file, static_cast<std::uint64_t>(size));
}

// A new run: its record is on the disk before the first write.
run_result recorded_run::start(const record::file_identity& file, std::uint64_t size) {
    run_result result;
    const bool encrypting = request_.dir == direction::encrypt;
    if (size == 0) {
        // Nothing to write, nothing to record.
        std::cout << (encrypting ? encrypting_text : decrypting_text) << std::flush;
        result.progress_shown = progress_shown_ = true;
        result.ending = (result.signal = take_ending_signal()) != 0 ? run_ending::unchanged : run_ending::done;
        return result;
    }
    if (!has_room(output_, size)) {
        give_back_space(output_);
        return refusal(write_failure, false);
    }
    record::run_facts facts;
    facts.file = file;
    facts.original_size = size;
    facts.encrypting = encrypting;
    facts.bits = request_.bits;
    if (getrandom(facts.salt.data(), facts.salt.size(), 0) != static_cast<ssize_t>(facts.salt.size())) {
        return refusal(record_write_failure, false);
    }
    const record_keys keys(cipher_, facts.salt);
    facts.key_check = keys.key_check();
    if ((result.signal = take_ending_signal()) != 0) {
        give_back_space(output_);
        return result;
    }
    std::cout << (encrypting ? encrypting_text : decrypting_text) << std::flush;
    result.progress_shown = progress_shown_ = true;
    in_place_run pass(cipher_, encrypting, input_, output_, size, keys, buffer_, request_.progress_fd);
    record::run_state first;
    int error = 0;
    result.failure = pass.first_state(first, facts.first_digest, facts.last_digest);
    std::optional<record::run_record> made;
    if (result.failure == nullptr && (result.signal = take_ending_signal()) == 0 &&
        !(made = record::run_record::create(facts, first, error))) {
        result.failure = record_write_failure;
        result.detail = record::run_record::folder() + ": " + std::strerror(error) +
                        "; nothing was changed. Set XDG_STATE_HOME to a folder that can be written.";
    }
    if (!made) {
        give_back_space(output_);
        return result;
    }
    pass.attach(*made);
    return finish(pass, result, true);
}

// A file that carries an interrupted run's record: with that run's key, the
// same direction finishes it and the other one undoes it.
run_result recorded_run::take_up(record::run_record& found) {
    const record::run_facts& facts = found.facts();
    const record_keys keys(cipher_, facts.salt);
    if (facts.bits != request_.bits || keys.key_check() != facts.key_check) {
        return refusal(interrupted_other_key_failure,
                       recovery_commands(facts, request_.input) + " Nothing was changed.");
    }
    in_place_run pass(cipher_, facts.encrypting, input_, output_, facts.original_size, keys, buffer_,
                      request_.progress_fd);
    pass.attach(found);
    if (!pass.fits()) {
        return refusal(record_mismatch_failure,
                       "It was changed or replaced since its run was interrupted, so the record cannot be "
                       "applied: nothing was changed. If it is not the file that was interrupted, remove " +
                           found.path() + ".");
    }
    const bool finishing = (request_.dir == direction::encrypt) == facts.encrypting;
    run_result result;
    result.notice = finishing ? finishing_text : undoing_text;
    std::cout << result.notice << '\n'
              << (request_.dir == direction::encrypt ? encrypting_text : decrypting_text) << std::flush;
    result.progress_shown = progress_shown_ = true;
    if (!finishing) {
        const pass_result rolled = pass.roll_back();
        result.failure = rolled.failure;
        result.ending = run_ending::undone;
        return end(result, rolled);
    }
    result = finish(pass, result, false);
    if (result.ending == run_ending::done) {
        result.ending = run_ending::finished;
    }
    return result;
}

// The forward pass, and the roll-back when it stopped short.
run_result recorded_run::finish(in_place_run& pass, run_result result, bool fresh) {
    const pass_result forward = pass.forward(fresh);
    if (forward.failure == nullptr && forward.signal == 0) {
        result.ending = run_ending::done;
        return result;
    }
    result.failure = forward.failure;
    result.signal = forward.signal;
    if (forward.complete) {
        // Whole and on the disk: only its record could not be removed.
        result.ending = run_ending::done;
        result.detail = "The file is whole and on the disk, but its record could not be removed: remove " +
                        pass.record_path() + " by hand.";
        return result;
    }
    result.ending = run_ending::put_back;
    return end(result, pass.roll_back());
}

run_result recorded_run::end(run_result result, const pass_result& rolled) {
    give_back_space(output_);
    if (rolled.failure != nullptr && rolled.in_doubt.length == 0) {
        // The file is as it was; only the record stays.
        result.failure = result.failure != nullptr ? result.failure : rolled.failure;
        return result;
    }
    if (rolled.failure != nullptr) {
        // A run that a signal stopped says only what it could not put back.
        if (result.failure == nullptr && result.signal == 0) {
            result.failure = rolled.failure;
        }
        result.ending = run_ending::in_doubt;
        result.in_doubt = rolled.in_doubt;
    }
    return result;
}

// Keyed for both directions in place, to put the file back and to make the
// record's keys; otherwise for the run's direction alone.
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

// A file that an interrupted run left half done is read by no run but the
// one that finishes or undoes it.
run_result refuse_interrupted_input(BFile& input, BFile& output, const char* path) {
    const std::optional<record::file_identity> file = identity(input);
    bool unreadable = false;
    const std::optional<record::run_record> found = file ? record::run_record::find(*file, unreadable) : std::nullopt;
    if (!found) {
        return {};
    }
    if (output.Created()) {
        output.RemoveCreated();
    }
    return refusal(interrupted_input_failure, recovery_commands(found->facts(), path) + " Nothing was changed.");
}

// Whether `file` is the one the window was opened for, when it says which
// (FERNCRYPT_EXPECT_FILE); a value that names no file matches none.
bool is_expected_file(const BFile& file) {
    const char* value = std::getenv(expected_file_variable);
    if (value == nullptr) {
        return true;
    }
    const std::optional<file_id> expected = parse_expected_file(value);
    struct stat status;
    return expected && file.GetStat(&status) == B_OK && status.st_dev == expected->device &&
           status.st_ino == expected->inode;
}

[[gnu::noinline]] run_result open_and_run(const run_request& request, aes& cipher) {
    const ScopedWipe key_wipe(request.key, request.bits / 8);
    set_key(cipher, request, false);
    chunk_buffer buffer;
    BFile input(request.input, B_READ_ONLY);
    if (input.InitCheck() != B_OK || !is_expected_file(input)) {
        return refusal(input_open_failure, true);
    }
    BFile output(request.output, B_WRITE_ONLY | B_CREATE_FILE);
    if (output.InitCheck() != B_OK || is_standard_output(output) || !is_expected_file(output)) {
        if (output.InitCheck() == B_OK && output.Created()) {
            output.RemoveCreated();
        }
        return refusal(output_open_failure, true);
    }
    if (const char* failure = lock(output)) {
        // A file this run made and another took at once is the other's.
        return refusal(failure, false);
    }
    const bool in_place = same_file(input, output);
    // An input that another run changes in place would be read half changed.
    // In place the output's lock covers it: a second lock on the same file
    // would conflict with it, even in this process.
    if (!in_place && input.LockShared() == -EWOULDBLOCK) {
        if (output.Created()) {
            output.RemoveCreated();
        }
        return refusal(input_busy_failure, false);
    }
    if (!in_place) {
        if (run_result refused = refuse_interrupted_input(input, output, request.input); refused.failure) {
            return refused;
        }
    }
    if (in_place) {
        set_key(cipher, request, true);
    }
    wipe(request.key, request.bits / 8);
    // What key setup worked with stays below this frame, and the C library
    // copied the key text through the vector registers.
    aes_clear_traces<16 * 1024>();
    if (in_place) {
        return recorded_run(cipher, request, input, output, buffer).run();
    }
    return new_output_run(cipher, request.dir, input, output, buffer, request.progress_fd).transform();
}

void write_end_line(int progress_fd, const run_result& result) {
    if (progress_fd < 0) {
        return;
    }
    run_end end{result.ending};
    if (result.ending == run_ending::in_doubt && result.in_doubt.length > 0) {
        end.first = result.in_doubt.offset;
        end.last = result.in_doubt.end() - 1;
    }
    const std::string line = end_line(end);
    write_at_once(progress_fd, line.data(), line.size());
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

int report(const run_result& result, const char* usage_text, int progress_fd) {
    write_end_line(progress_fd, result);
    if (result.failure == nullptr && result.signal == 0) {
        std::cout << complete_text << std::endl;
        return 0;
    }
    const bool in_doubt = result.ending == run_ending::in_doubt;
    if (result.progress_shown && (result.failure != nullptr || in_doubt)) {
        std::cout << '\n';
    }
    if (result.show_usage) {
        std::cout << usage_text << std::endl;
    }
    if (result.failure != nullptr) {
        std::cout << error_prefix << result.failure << (result.detail.empty() ? "" : " ") << result.detail << std::endl;
    }
    if (in_doubt) {
        std::cout << error_prefix << restore_failure;
        if (result.in_doubt.length > 0) {
            std::cout << " Its bytes " << result.in_doubt.offset << " to " << result.in_doubt.end() - 1
                      << " may be changed.";
        }
        std::cout << std::endl;
    }
    if (result.signal != 0) {
        std::cout << std::flush;
        end_by_signal(result.signal);
    }
    return 1;
}

} // namespace cli
