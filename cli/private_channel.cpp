// SPDX-License-Identifier: MIT
#include "private_channel.h"

#include "channel_lines.h"

#include "support/Locked.h"
#include "support/Wipe.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace cli {

// Parses descriptor numbers, reads a key text from one descriptor and writes progress lines to
// another without waiting for its reader. Key reading keeps its plaintext in locked local buffers
// that are wiped on each return, with terminal echo off meanwhile. Progress goes from
// progress_report::done, which thins out the counts, through write_at_once to
// write_without_waiting, which picks a way to write that suits the kind of descriptor. The only
// state kept between calls is the last count reported, held in progress_report.
int descriptor_option(const char* argument, const char* prefix) {
    const std::string_view text(argument);
    if (!text.starts_with(prefix)) {
        return -1;
    }
    const std::string_view number = text.substr(std::strlen(prefix));
    int fd = -1;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), fd);
    // The whole rest must be digits: "7x" stops before the end, "-3" parses but is negative, and a
    // number too large for int sets the error.
    if (number.empty() || error != std::errc{} || end != number.data() + number.size() || fd < 0) {
        return -2;
    }
    return fd;
}

namespace {

// A key typed on a terminal is not shown, as with `read -s`. Whatever else the
// terminal was set to stays; it is set back as it was when this goes.
class echo_off {
public:
    explicit echo_off(int fd) : fd_(fd) {
        // Only a terminal that was echoing is changed, so changed_ stays false for a pipe and the
        // destructor then leaves the descriptor alone.
        if (isatty(fd) == 1 && tcgetattr(fd, &saved_) == 0 && (saved_.c_lflag & ECHO) != 0) {
            termios quiet = saved_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            changed_ = tcsetattr(fd, TCSANOW, &quiet) == 0;
        }
    }
    ~echo_off() {
        if (changed_) {
            tcsetattr(fd_, TCSANOW, &saved_);
        }
    }
    echo_off(const echo_off&) = delete;
    echo_off& operator=(const echo_off&) = delete;

private:
    int fd_;
    termios saved_{};
    bool changed_ = false;
};

} // namespace

bool read_key_text(int fd, unsigned char* key, std::size_t key_bytes) {
    // Declared before the buffers, so it is destroyed after them: echo comes back once both are
    // wiped.
    const echo_off quiet(fd);
    // Room for a whole key and one byte more, which may be the line feed at
    // its end; bytes past that are read and dropped.
    constexpr std::size_t most_key_bytes = 32;
    unsigned char kept[most_key_bytes + 1] = {};
    unsigned char scratch[512];
    lock_in_memory(kept, sizeof kept);
    lock_in_memory(scratch, sizeof scratch);
    const ScopedWipe kept_wipe(kept, sizeof kept);
    const ScopedWipe scratch_wipe(scratch, sizeof scratch);
    const std::size_t keep = std::min(key_bytes, most_key_bytes) + 1;
    std::size_t length = 0;
    unsigned char last = 0;
    for (;;) {
        const ssize_t count = read(fd, scratch, sizeof scratch);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return false;
        }
        if (count == 0) {
            break;
        }
        const auto got = static_cast<std::size_t>(count);
        // Guards the unsigned subtraction: once length has passed keep, keep - length would wrap
        // round.
        if (length < keep) {
            std::memcpy(kept + length, scratch, std::min(got, keep - length));
        }
        // Counts dropped bytes too, so length may exceed what kept holds; the copy into key is
        // bounded again for that reason.
        length += got;
        last = scratch[got - 1];
    }
    if (length > 0 && last == '\n') {
        --length;
    }
    if (length == 0) {
        return false;
    }
    std::memset(key, 0, key_bytes);
    std::memcpy(key, kept, std::min({length, key_bytes, most_key_bytes}));
    return true;
}

int progress_descriptor(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        return fd;
    }
    // A pseudo-terminal's master, opened anew, would be a new terminal.
    unsigned int number = 0;
    // TIOCGPTN succeeds only on a pseudo-terminal's master, so its failure marks an ordinary
    // terminal.
    const bool terminal = S_ISCHR(status.st_mode) && isatty(fd) == 1 && ioctl(fd, TIOCGPTN, &number) != 0;
    if (!S_ISFIFO(status.st_mode) && !terminal) {
        return fd;
    }
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    // Where it cannot be opened anew (no /proc, no reader left), each write
    // first asks whether it would block.
    const int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    return own >= 0 ? own : fd;
}

namespace {

ssize_t write_without_waiting(int fd, const char* bytes, std::size_t count) {
    const ssize_t sent = send(fd, bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL);
    // Only ENOTSOCK leads on to the plain write; a full socket's EAGAIN goes back to the caller as
    // it is.
    if (sent >= 0 || errno != ENOTSOCK) {
        return sent;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1 && (flags & O_NONBLOCK) == 0) {
        pollfd room{fd, POLLOUT, 0};
        if (poll(&room, 1, 0) != 1 || (room.revents & POLLOUT) == 0) {
            errno = EAGAIN;
            return -1;
        }
    }
    return write(fd, bytes, count);
}

} // namespace

void write_at_once(int fd, const char* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t written = write_without_waiting(fd, bytes, count);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // Ends on EAGAIN like any other error, so a line taken in part can stay cut short.
        if (written <= 0) {
            return;
        }
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
}

void progress_report::done(std::uint64_t done) {
    if (fd_ < 0) {
        return;
    }
    // With a total of 5000, 5 and 9 bytes both give 1 and the second is skipped; 10 gives 2. An
    // empty input counts as complete, which avoids dividing by zero.
    const std::uint64_t thousandths = total_ == 0 ? 1000 : done * 1000 / total_;
    // Before any report, a count of 0 equals the initial reported_done_ and is skipped, unless the
    // total is 0 as well: then "0 0" is told once.
    const bool repeated = done == reported_done_ && (any_reported_ || done != total_);
    if (repeated || (any_reported_ && thousandths == reported_thousandths_ && done != total_)) {
        return;
    }
    char line[progress_line_room];
    write_at_once(fd_, line, format_progress_line({done, total_}, line));
    // Noted even if the line was dropped, so a lost line is not sent again.
    reported_done_ = done;
    reported_thousandths_ = thousandths;
    any_reported_ = true;
}

} // namespace cli
