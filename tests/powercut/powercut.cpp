// SPDX-License-Identifier: MIT
#include "powercut/powercut.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Only a safety net: each wait is for powercut_fs to say something or end.
constexpr std::chrono::seconds patience{60};

std::string describe(int status) {
    if (WIFEXITED(status)) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    return "signal " + std::to_string(WTERMSIG(status));
}

// All that the descriptor's file holds, from its start.
std::string contents(int fd) {
    std::string text;
    char chunk[4096];
    for (off_t at = 0;;) {
        const ssize_t got = pread(fd, chunk, sizeof chunk, at);
        if (got <= 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(got));
        at += got;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// Whether something is mounted at `path`: its device differs from its
// folder's, or a file system whose server has gone holds it.
bool mounted(const std::filesystem::path& path) {
    struct stat inside;
    struct stat outside;
    if (stat(path.c_str(), &inside) != 0) {
        return errno == ENOTCONN;
    }
    return stat(path.parent_path().c_str(), &outside) == 0 && inside.st_dev != outside.st_dev;
}

// Detaches whatever is still mounted at `path`, as root by itself, else by
// fusermount3, which lets a user undo the mounts that user made.
void detach(const std::filesystem::path& path) {
    if (geteuid() == 0) {
        umount2(path.c_str(), MNT_DETACH);
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        execlp("fusermount3", "fusermount3", "-u", "-z", "-q", path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

PowerCutMount::PowerCutMount(const std::filesystem::path& disk, const std::filesystem::path& mount_point)
    : mount_point_(std::filesystem::absolute(mount_point).lexically_normal()) {
    if (!mount_point_.has_filename()) {
        mount_point_ = mount_point_.parent_path();
    }
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
    }
    errors_ = memfd_create("powercut_fs-errors", MFD_CLOEXEC);
    const std::vector<std::string> argv_text{POWERCUT_FS_PATH, disk.string(), mount_point_.string()};
    std::vector<char*> argv;
    for (const std::string& word : argv_text) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
        // The orders come in and the reports go out on the one socket; the
        // signals are all at their default, so that libfuse takes its own,
        // whatever this test does with them.
        dup2(ends[1], STDIN_FILENO);
        dup2(ends[1], STDOUT_FILENO);
        if (errors_ >= 0) {
            dup2(errors_, STDERR_FILENO);
        }
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        for (int signal = 1; signal < NSIG; ++signal) {
            sigaction(signal, &plain, nullptr);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // A descriptor of the test left open would hold the mount up, or
        // keep an end of a pipe of the test from closing.
        close_range(3, ~0U, 0);
        execv(argv[0], argv.data());
        _exit(127);
    }
    const int fork_error = errno;
    close(ends[1]);
    control_ = ends[0];
    if (pid_ < 0) {
        stop();
        throw std::runtime_error(std::string("fork: ") + std::strerror(fork_error));
    }

    try {
        const std::optional<std::string> line = read_line();
        if (!line) {
            int status;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
            const std::string errors = errors_ >= 0 ? contents(errors_) : std::string();
            if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
                unavailable_ = errors.empty() ? "powercut_fs could not mount" : errors;
                stop();
                return;
            }
            throw std::runtime_error("powercut_fs ended before its mount served, with " + describe(status) + ": " +
                                     errors);
        }
        if (*line != "ready") {
            throw std::runtime_error("powercut_fs said '" + *line + "' instead of ready");
        }
        struct stat inside;
        if (!mounted(mount_point_) || stat(mount_point_.c_str(), &inside) != 0) {
            throw std::runtime_error("powercut_fs is ready but nothing is mounted at " + mount_point_.string());
        }
        device_ = inside.st_dev;
    } catch (...) {
        stop();
        throw;
    }
}

PowerCutMount::~PowerCutMount() { stop(); }

// The next line powercut_fs writes, or nothing once it has ended.
std::optional<std::string> PowerCutMount::read_line() {
    const Clock::time_point deadline = Clock::now() + patience;
    for (;;) {
        if (const std::size_t end = pending_output_.find('\n'); end != std::string::npos) {
            std::string line = pending_output_.substr(0, end);
            pending_output_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd wait{control_, POLLIN, 0};
        const int ready = poll(&wait, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            throw std::runtime_error("powercut_fs said nothing for " + std::to_string(patience.count()) + " s");
        }
        char chunk[512];
        const ssize_t got = ready < 0 ? -1 : read(control_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return std::nullopt;
        }
        pending_output_.append(chunk, static_cast<std::size_t>(got));
    }
}

CutReport PowerCutMount::cut(std::uint64_t seed, PowerCutPolicy policy) {
    const std::lock_guard hold(cutting_);
    if (pid_ < 0) {
        throw std::logic_error("a cut needs a live mount");
    }
    const char* name = policy == PowerCutPolicy::drop ? "drop" : policy == PowerCutPolicy::keep ? "keep" : "random";
    const std::string order = "cut " + std::to_string(seed) + " " + name + "\n";
    if (send(control_, order.data(), order.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(order.size())) {
        throw std::runtime_error(std::string("cannot reach powercut_fs: ") + std::strerror(errno));
    }
    const std::optional<std::string> line = read_line();
    if (!line || !line->starts_with("cut ")) {
        throw std::runtime_error("powercut_fs did not carry out the cut: " +
                                 (line ? *line : "it ended; " + contents(errors_)));
    }
    std::map<std::string, std::uint64_t> counts;
    std::istringstream words(*line);
    for (std::string word; words >> word;) {
        if (const std::size_t equals = word.find('='); equals != std::string::npos) {
            counts[word.substr(0, equals)] = std::strtoull(word.c_str() + equals + 1, nullptr, 10);
        }
    }
    return {counts["files"], counts["pages_applied"], counts["pages_lost"], counts["sizes_applied"],
            counts["sizes_lost"]};
}

void PowerCutMount::stop() {
    if (pid_ > 0) {
        // The end of its orders has powercut_fs unmount, lazily, so that a
        // file a test left open does not keep it, and end; it is killed only
        // when it does not end. The socket ends once powercut_fs and the
        // fusermount3 that stands by to unmount after it have both gone.
        shutdown(control_, SHUT_WR);
        bool ended = false;
        try {
            while (read_line()) {
            }
            ended = true;
        } catch (const std::runtime_error&) {
            kill(pid_, SIGKILL);
        }
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        if (ended && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            ADD_FAILURE() << "powercut_fs ended with " << describe(status) << ": " << contents(errors_);
        } else if (!ended) {
            ADD_FAILURE() << "powercut_fs did not end once told to, and was killed";
        }
        pid_ = -1;
    }
    if (mounted(mount_point_)) {
        detach(mount_point_);
    }
    for (int* fd : {&control_, &errors_}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

void PowerCutTest::SetUp() {
    disk_ = scratch_.path("disk");
    const std::filesystem::path mount_point = scratch_.path("mount");
    std::filesystem::create_directory(disk_);
    std::filesystem::create_directory(mount_point);
    mount_.emplace(disk_, mount_point);
    if (!mount_->live()) {
        GTEST_SKIP() << "no FUSE mount can be made here: " << mount_->unavailable();
    }
}
