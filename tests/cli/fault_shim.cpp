// SPDX-License-Identifier: MIT
// Loaded into ferncrypt with LD_PRELOAD, it makes system calls fail or a
// signal come at exact points, as the environment asks:
//   FERNLOCK_FAIL_PREAD=N      the Nth pread fails with EIO
//   FERNLOCK_FAIL_PWRITE=N     the Nth pwrite fails with EIO; N+ fails it and every later one
//   FERNLOCK_SHORT_PWRITE=N    the Nth pwrite writes half its bytes, the next one fails with EIO
//   FERNLOCK_SHORT_PREAD=N     the Nth pread reads half its bytes, the next one fails with EIO
//   FERNLOCK_FAIL_PREAD_AT=P   the first pread at offset P fails with EIO; P#N the Nth
//   FERNLOCK_FAIL_PWRITE_AT=P  the first pwrite at offset P fails with EIO; P#N the Nth
//   FERNLOCK_FAIL_AFTER=P      a failure at an offset below P waits first (20 seconds
//                              at most) until the pwrite at P has returned or a call
//                              at P has failed: with several threads, the chunks
//                              past the failing one are done by then
//   FERNLOCK_SLOW_IO=U         every pread sleeps U microseconds first, and every
//                              pwrite after it has written, so that the threads are
//                              nearly always between chunks, not between the look
//                              at the file that comes before a write and the write
//   FERNLOCK_RAISE_IN_OPEN=S   an open that creates a file raises signal S once it has
//   FERNLOCK_RAISE_IN_CLOSE=S  closing a file opened for writing raises signal S first
//   FERNLOCK_FAIL_CLOSE=1      closing a file opened for writing closes it, then fails with EIO
//   FERNLOCK_RAISE_AT_GROWTH=S a pwrite that makes its file longer raises signal S once it
//                              has: the run is then whole, and grown by its zero fill
//   FERNLOCK_GROW_AT_RAISE=N   with it, N bytes are first added at the file's end, as
//                              another writer would
//   FERNLOCK_FAIL_FTRUNCATE=1  every ftruncate fails with EIO
//   FERNLOCK_SIGNAL_WITH_FAILURE=S  the first pwrite off the main thread sends S to the
//                              process, waits (20 seconds at most) until the main thread
//                              has looked for a signal, then fails with EIO; until it has
//                              begun, the main thread's preads wait (as long at most)
//   FERNLOCK_FAIL_ALIGNED_NEW=N  the Nth aligned array new (a chunk's buffer) throws
//                              std::bad_alloc
//   FERNLOCK_FAIL_BIG_NEW=1    the first operator new of 1 KiB or more after the
//                              file's first write throws std::bad_alloc
// The run's record (under fernlock/runs) is never failed, nor counted: the
// points above are the file's.
// Built without the sanitizers: it sits in front of their runtime.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace {

struct failure_point {
    long call = 0;   // the call to fail, counted from 1; 0 for none
    bool on = false; // every later call fails too
};

failure_point point(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) {
        return {};
    }
    char* end = nullptr;
    const long call = std::strtol(text, &end, 10);
    return {call, end != nullptr && *end == '+'};
}

int signal_asked(const char* name) {
    const char* text = std::getenv(name);
    return text == nullptr ? 0 : std::atoi(text);
}

bool hits(const failure_point& at, long call) { return at.call != 0 && (call == at.call || (at.on && call > at.call)); }

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

std::atomic<long> preads{0};
std::atomic<bool> file_written{false};
std::atomic<bool> new_failed{false};
std::atomic<long> aligned_news{0};
std::atomic<long> pwrites{0};
std::atomic<long> fail_pwrite_at{0}; // the call after a short one
std::atomic<long> fail_pread_at{0};
// Descriptors opened for writing, by number.
constexpr int max_fd = 1024;
std::atomic<bool> writing[max_fd];
std::atomic<bool> record[max_fd];

bool is_record(int fd) { return fd >= 0 && fd < max_fd && record[fd]; }

off_t offset_asked(const char* name) {
    const char* text = std::getenv(name);
    return text == nullptr ? -1 : static_cast<off_t>(std::strtoll(text, nullptr, 10));
}

// Calls at the offset to fail, counted.
std::atomic<long> preads_at{0};
std::atomic<long> pwrites_at{0};

// The N of "P#N", or 1.
long time_asked(const char* name) {
    const char* text = std::getenv(name);
    const char* mark = text == nullptr ? nullptr : std::strchr(text, '#');
    return mark == nullptr ? 1 : std::atol(mark + 1);
}
std::atomic<bool> after_reached{false};

void note_reached(off_t offset) {
    if (offset == offset_asked("FERNLOCK_FAIL_AFTER")) {
        after_reached = true;
    }
}

// Whether the call at `offset` is the one to fail at its offset, once;
// waits first as FERNLOCK_FAIL_AFTER asks.
bool fails_at(const char* name, std::atomic<long>& calls, off_t offset) {
    if (offset != offset_asked(name) || ++calls != time_asked(name)) {
        return false;
    }
    if (offset < offset_asked("FERNLOCK_FAIL_AFTER")) {
        const timespec pause{0, 1000 * 1000};
        for (int waited = 0; waited < 20 * 1000 && !after_reached; ++waited) {
            nanosleep(&pause, nullptr);
        }
    }
    note_reached(offset);
    errno = EIO;
    return true;
}

void sleep_if_slow() {
    static const long micros =
        std::atol(std::getenv("FERNLOCK_SLOW_IO") != nullptr ? std::getenv("FERNLOCK_SLOW_IO") : "0");
    if (micros > 0) {
        const timespec pause{micros / 1000000, micros % 1000000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

bool on_main_thread() { return syscall(SYS_gettid) == getpid(); }

std::atomic<bool> failure_signalled{false};
std::atomic<bool> signal_looked_for{false};

void wait_for(const std::atomic<bool>& flag) {
    const timespec pause{0, 1000 * 1000};
    for (int waited = 0; waited < 20 * 1000 && !flag; ++waited) {
        nanosleep(&pause, nullptr);
    }
}

// For FERNLOCK_SIGNAL_WITH_FAILURE: whether this pwrite is the one to fail.
bool fails_with_signal() {
    const int sig = signal_asked("FERNLOCK_SIGNAL_WITH_FAILURE");
    if (sig == 0 || on_main_thread() || failure_signalled.exchange(true)) {
        return false;
    }
    kill(getpid(), sig);
    wait_for(signal_looked_for);
    errno = EIO;
    return true;
}

ssize_t shim_pread(int fd, void* buf, size_t count, off_t offset, const char* real) {
    if (is_record(fd)) {
        return next<ssize_t (*)(int, void*, size_t, off_t)>(real)(fd, buf, count, offset);
    }
    sleep_if_slow();
    if (signal_asked("FERNLOCK_SIGNAL_WITH_FAILURE") != 0 && on_main_thread()) {
        wait_for(failure_signalled);
    }
    const long call = ++preads;
    if (hits(point("FERNLOCK_FAIL_PREAD"), call) || call == fail_pread_at ||
        fails_at("FERNLOCK_FAIL_PREAD_AT", preads_at, offset)) {
        errno = EIO;
        return -1;
    }
    if (hits(point("FERNLOCK_SHORT_PREAD"), call) && count > 1) {
        fail_pread_at = call + 1;
        count /= 2;
    }
    return next<ssize_t (*)(int, void*, size_t, off_t)>(real)(fd, buf, count, offset);
}

void grow_as_asked(int fd, const char* real) {
    if (const char* text = std::getenv("FERNLOCK_GROW_AT_RAISE")) {
        const std::string added(static_cast<std::size_t>(std::atol(text)), 'x');
        next<ssize_t (*)(int, const void*, size_t, off_t)>(real)(fd, added.data(), added.size(),
                                                                 lseek(fd, 0, SEEK_END));
    }
}

ssize_t shim_pwrite(int fd, const void* buf, size_t count, off_t offset, const char* real) {
    if (is_record(fd)) {
        return next<ssize_t (*)(int, const void*, size_t, off_t)>(real)(fd, buf, count, offset);
    }
    const long call = ++pwrites;
    if (hits(point("FERNLOCK_FAIL_PWRITE"), call) || call == fail_pwrite_at ||
        fails_at("FERNLOCK_FAIL_PWRITE_AT", pwrites_at, offset) || fails_with_signal()) {
        errno = EIO;
        return -1;
    }
    if (hits(point("FERNLOCK_SHORT_PWRITE"), call) && count > 1) {
        fail_pwrite_at = call + 1;
        count /= 2;
    }
    struct stat before {};
    const bool known = fstat(fd, &before) == 0;
    const ssize_t written = next<ssize_t (*)(int, const void*, size_t, off_t)>(real)(fd, buf, count, offset);
    file_written = file_written || written > 0;
    sleep_if_slow();
    note_reached(offset);
    if (const int sig = signal_asked("FERNLOCK_RAISE_AT_GROWTH");
        sig != 0 && known && written > 0 && offset + written > before.st_size) {
        grow_as_asked(fd, real);
        raise(sig);
    }
    return written;
}

int shim_open(const char* path, int flags, mode_t mode, const char* real) {
    const bool creating = (flags & O_CREAT) != 0 && access(path, F_OK) != 0;
    const int fd = next<int (*)(const char*, int, ...)>(real)(path, flags, mode);
    if (fd >= 0 && fd < max_fd) {
        record[fd] = std::strstr(path, "/fernlock/runs/") != nullptr;
        writing[fd] = (flags & O_ACCMODE) != O_RDONLY && !record[fd];
    }
    if (fd >= 0 && creating) {
        if (const int sig = signal_asked("FERNLOCK_RAISE_IN_OPEN")) {
            raise(sig);
        }
    }
    return fd;
}

int shim_ftruncate(int fd, off_t length, const char* real) {
    if (std::getenv("FERNLOCK_FAIL_FTRUNCATE") != nullptr && !is_record(fd)) {
        errno = EIO;
        return -1;
    }
    return next<int (*)(int, off_t)>(real)(fd, length);
}

mode_t mode_of(int flags, va_list args) { return (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(args, mode_t) : 0; }

} // namespace

extern "C" {

ssize_t pread(int fd, void* buf, size_t count, off_t offset) { return shim_pread(fd, buf, count, offset, "pread"); }
ssize_t pread64(int fd, void* buf, size_t count, off_t offset) { return shim_pread(fd, buf, count, offset, "pread64"); }
ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    return shim_pwrite(fd, buf, count, offset, "pwrite");
}
ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
    return shim_pwrite(fd, buf, count, offset, "pwrite64");
}

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return shim_open(path, flags, mode, "open");
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return shim_open(path, flags, mode, "open64");
}

int close(int fd) {
    if (fd >= 0 && fd < max_fd && writing[fd].exchange(false)) {
        if (const int sig = signal_asked("FERNLOCK_RAISE_IN_CLOSE")) {
            raise(sig);
        }
        // As Linux does: the descriptor is released all the same.
        if (std::getenv("FERNLOCK_FAIL_CLOSE") != nullptr) {
            next<int (*)(int)>("close")(fd);
            errno = EIO;
            return -1;
        }
    }
    return next<int (*)(int)>("close")(fd);
}

int sigtimedwait(const sigset_t* set, siginfo_t* info, const timespec* timeout) {
    const bool after = failure_signalled;
    const int sig = next<int (*)(const sigset_t*, siginfo_t*, const timespec*)>("sigtimedwait")(set, info, timeout);
    if (after) {
        signal_looked_for = true;
    }
    return sig;
}

int ftruncate(int fd, off_t length) { return shim_ftruncate(fd, length, "ftruncate"); }
int ftruncate64(int fd, off_t length) { return shim_ftruncate(fd, length, "ftruncate64"); }
}

void* operator new(std::size_t size) {
    if (size >= 1024 && file_written && std::getenv("FERNLOCK_FAIL_BIG_NEW") != nullptr && !new_failed.exchange(true)) {
        throw std::bad_alloc();
    }
    static const auto real = next<void* (*)(std::size_t)>("_Znwm");
    return real(size);
}

void* operator new[](std::size_t size, std::align_val_t alignment) {
    if (const char* text = std::getenv("FERNLOCK_FAIL_ALIGNED_NEW");
        text != nullptr && ++aligned_news == std::atol(text)) {
        throw std::bad_alloc();
    }
    static const auto real = next<void* (*)(std::size_t, std::align_val_t)>("_ZnamSt11align_val_t");
    return real(size, alignment);
}
