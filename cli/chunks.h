// SPDX-License-Identifier: MIT
// A file's chunks, transformed on one thread or on several.
#pragma once

#include "run.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <vector>

namespace cli {

// The kernel copies to and from the page cache half again as fast when the
// chunk starts on a page, where malloc's alignment of 16 would leave it.
inline constexpr std::align_val_t chunk_alignment{4096};

// One thread's chunk: read, transformed where it lies and written from there
// (one buffer costs as little time as two, and half the page faults). It
// holds the file's content, plaintext before or after the transform: kept
// out of swap where the lock limit allows, and wiped as it is released.
class chunk_buffer {
public:
    chunk_buffer(); // throws std::bad_alloc
    ~chunk_buffer();
    chunk_buffer(const chunk_buffer&) = delete;
    chunk_buffer& operator=(const chunk_buffer&) = delete;

    unsigned char* data() const { return data_; }

private:
    unsigned char* data_;
};

// Transforms chunk `chunk` through `buffer`, on any thread: nullptr, or why
// it failed.
using chunk_step = std::function<const char*(std::uint64_t chunk, const chunk_buffer& buffer)>;

// Asked on the caller's thread before each chunk it takes: an ending signal
// it took stops every thread before its next chunk; 0 lets them go on.
using chunk_poll = std::function<int()>;

// What became of the chunks.
struct chunks_done {
    const char* failure = nullptr;     // the lowest failing chunk's, or nullptr
    std::uint64_t taken = 0;           // chunks 0 to taken - 1 were each taken by one thread
    std::vector<std::uint64_t> undone; // of those, the ones not done whole: failed, or given up
    int signal = 0;                    // the ending signal the poll took, or 0
};

// Runs `step` on chunks 0 to count - 1, each once, on `threads` threads: the
// caller's, through `first`, and threads - 1 it starts, each with a buffer
// of its own. Each takes the lowest chunk no thread has taken yet, so the
// chunks are started in order; a thread stops at its first failure, and
// does no chunk past the lowest failure so far. Every chunk below the lowest
// failing one is then done, as one thread would have done it, and the
// failure is the one a single thread would have met. The threads it starts
// inherit the caller's signal mask: with the ending signals held back, the
// poll is the one place that sees them. Fewer threads run where the system
// cannot start more. Every thread has ended when it returns.
chunks_done run_chunks(std::uint64_t count, unsigned threads, const chunk_buffer& first, const chunk_step& step,
                       const chunk_poll& poll);

// How many threads transform a file of `size` bytes with the engine in use:
// one for a small file, never more than this process may run on at once, nor
// more than it has chunks. FERNCRYPT_THREADS (a number from 1 on), for the
// benchmark and the tests, sets the count in place of the measured choice,
// up to the same limits.
unsigned threads_for(std::uint64_t size);

} // namespace cli
