// SPDX-License-Identifier: MIT
#include "chunks.h"

#include "aes.h"
#include "support/Locked.h"
#include "support/Wipe.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sched.h>
#include <string_view>
#include <system_error>
#include <thread>

namespace cli {

namespace {

// Measured with bench/file_speed on 256 MiB and 2 GiB: each thread up to
// four still paid, in place most, where the cipher of one chunk then runs
// beside the copies of the others.
constexpr unsigned threads_that_pay = 4;

// Below these, starting the threads and faulting in their buffers costs more
// than they save: about 16 MiB with the AES instructions, and less than
// 1 MiB with the table cipher, which costs twenty times as much per block.
constexpr std::uint64_t smallest_shared_file = std::uint64_t{16} << 20;
constexpr std::uint64_t smallest_shared_file_for_table = std::uint64_t{1} << 20;

// What the threads share while they run.
struct shared_run {
    shared_run(const chunk_step& s, std::uint64_t n) : step(s), count(n), lowest_failure(n) {}

    const chunk_step& step;
    const std::uint64_t count;
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> lowest_failure; // count while no chunk failed
    std::atomic<bool> stop{false};
};

// What one thread did with the chunks it took.
struct thread_share {
    // Room for the most it can hold is made before any thread starts: an
    // allocation that failed on a running thread would end the process
    // without a restore.
    thread_share() { undone.reserve(2); }

    const char* failure = nullptr;
    std::uint64_t failed_chunk = 0;
    int signal = 0;                    // the poll's, on the caller's thread
    std::vector<std::uint64_t> undone; // at most two: a failed chunk and one given up
};

// Takes chunks from the shared counter until there are none left, or they lie
// past a failure, or the run stops. `poll` is given on the caller's thread
// alone.
void take_chunks(shared_run& run, const chunk_buffer& buffer, const chunk_poll* poll, thread_share& share) {
    for (;;) {
        if (poll != nullptr && !run.stop && (share.signal = (*poll)()) != 0) {
            run.stop = true;
        }
        const std::uint64_t chunk = run.next.fetch_add(1);
        if (chunk >= run.count) {
            return;
        }
        if (run.stop || chunk > run.lowest_failure) {
            share.undone.push_back(chunk);
            return;
        }
        if (const char* failure = run.step(chunk, buffer)) {
            std::uint64_t lowest = run.lowest_failure;
            while (chunk < lowest && !run.lowest_failure.compare_exchange_weak(lowest, chunk)) {
            }
            share.failure = failure;
            share.failed_chunk = chunk;
            share.undone.push_back(chunk);
            return;
        }
    }
}

unsigned processors_allowed() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
}

// FERNCRYPT_THREADS as a count, or 0 when it is unset or not a number from 1 on.
unsigned threads_asked() {
    const char* text = std::getenv("FERNCRYPT_THREADS");
    if (text == nullptr || *text < '0' || *text > '9') {
        return 0;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long asked = std::strtoul(text, &end, 10);
    if (*end != '\0' || errno != 0) {
        return 0;
    }
    return static_cast<unsigned>(std::min<unsigned long>(asked, 1024));
}

} // namespace

chunk_buffer::chunk_buffer() : data_(new (chunk_alignment) unsigned char[chunk_size]) {
    lock_in_memory(data_, chunk_size);
}

chunk_buffer::~chunk_buffer() {
    wipe(data_, chunk_size);
    ::operator delete[](data_, chunk_alignment);
}

chunks_done run_chunks(std::uint64_t count, unsigned threads, const chunk_buffer& first, const chunk_step& step,
                       const chunk_poll& poll) {
    shared_run run(step, count);
    unsigned others = std::max(threads, 1u) - 1;
    // Fewer threads where there is no memory for their buffers.
    std::unique_ptr<chunk_buffer[]> buffers;
    try {
        buffers = std::make_unique<chunk_buffer[]>(others);
    } catch (const std::bad_alloc&) {
        others = 0;
    }
    std::vector<thread_share> shares(others + 1);
    chunks_done done;
    done.undone.reserve(2 * shares.size());
    std::vector<std::thread> started;
    started.reserve(others);
    for (unsigned t = 0; t < others; ++t) {
        try {
            started.emplace_back(
                [&run, &buffers, &shares, t] { take_chunks(run, buffers[t], nullptr, shares[t + 1]); });
        } catch (const std::system_error&) {
            break;
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    take_chunks(run, first, &poll, shares[0]);
    for (std::thread& thread : started) {
        thread.join();
    }

    done.taken = std::min(run.next.load(), count);
    done.signal = shares[0].signal;
    std::uint64_t lowest = count;
    for (const thread_share& share : shares) {
        if (share.failure != nullptr && share.failed_chunk < lowest) {
            lowest = share.failed_chunk;
            done.failure = share.failure;
        }
        for (const std::uint64_t chunk : share.undone) {
            done.undone.push_back(chunk);
        }
    }
    std::sort(done.undone.begin(), done.undone.end());
    return done;
}

unsigned threads_for(std::uint64_t size) {
    const std::uint64_t chunks = (size + chunk_size - 1) / chunk_size;
    unsigned threads = threads_asked();
    if (threads == 0) {
        const bool table = std::string_view(aes_engine_name()) == "table";
        threads = size < (table ? smallest_shared_file_for_table : smallest_shared_file) ? 1 : threads_that_pay;
    }
    threads = std::min(threads, processors_allowed());
    return static_cast<unsigned>(std::max<std::uint64_t>(std::min<std::uint64_t>(threads, chunks), 1));
}

} // namespace cli
