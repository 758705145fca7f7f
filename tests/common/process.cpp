// SPDX-License-Identifier: MIT
#include "common/process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

// The -1 left behind marks a stream as ended: the read loops stop on it, and a second call does
// nothing.
void close_fd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void exec_child(char* const* args, char* const* envp, int out, int err, rlim_t file_size_limit) {
    const int null_fd = open("/dev/null", O_RDONLY);
    // dup2 copies do not inherit close-on-exec, so the three standard streams survive the exec
    // while the pipes' own descriptors close.
    dup2(null_fd, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    if (file_size_limit != RLIM_INFINITY) {
        // An ignored signal stays ignored across exec, so the new program sees a failed write
        // instead.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{file_size_limit, file_size_limit};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The search uses the PATH of the calling process, not one given in envp.
    execvpe(args[0], args, envp);
    // Reached only when the exec failed. _exit leaves the parent's copied stdio buffers and exit
    // handlers alone; the caller sees status 127.
    _exit(127);
}

// A NULL-terminated vector of C strings, made before fork: the child may not
// allocate.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (const std::string& s : strings) {
        pointers.push_back(const_cast<char*>(s.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

Process::Process(const std::vector<std::string>& argv, rlim_t file_size_limit,
                 const std::vector<std::string>* environment) {
    std::vector<char*> args = c_strings(argv);
    std::vector<char*> envp = environment != nullptr ? c_strings(*environment) : std::vector<char*>{};

    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    pid_ = fork();
    if (pid_ < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (pid_ == 0) {
        exec_child(args.data(), environment != nullptr ? envp.data() : environ, out[1], err[1], file_size_limit);
    }
    // While the parent held a write end, its reads would never see the end of the stream.
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
}

Process::~Process() {
    // Still positive only when finish() has not reaped the child; killing it first keeps waitpid
    // from blocking on a running program.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close_fd(out_fd_);
    close_fd(err_fd_);
}

// Waits up to `deadline_ms` for either stream; false once both have ended or
// nothing came in time.
bool Process::read_some(int deadline_ms) {
    // poll skips negative descriptors, so a stream that has ended can keep its slot.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0) {
        return false;
    }
    const int ready = poll(fds, 2, deadline_ms);
    if (ready < 0 && errno == EINTR) {
        // A signal cut the wait short. The callers work out the time left and try again.
        return true;
    }
    if (ready <= 0) {
        return false;
    }
    int* fd[2] = {&out_fd_, &err_fd_};
    std::string* text[2] = {&result_.out, &result_.err};
    for (int i = 0; i < 2; ++i) {
        // Reading a stream without an event could block. A hang-up counts as an event too, and the
        // read then returns 0 and closes that stream.
        if (fds[i].fd < 0 || fds[i].revents == 0) {
            continue;
        }
        char chunk[4096];
        const ssize_t got = read(*fd[i], chunk, sizeof chunk);
        if (got > 0) {
            text[i]->append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            close_fd(*fd[i]);
        }
    }
    return true;
}

// Searches everything gathered since the start, so text already read returns at once. Standard
// error is drained along the way, which keeps a child that writes much to it from stalling on a
// full pipe.
std::string Process::read_until(std::string_view text) {
    const auto deadline = clock_type::now() + std::chrono::minutes(1);
    while (result_.out.find(text) == std::string::npos && out_fd_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) {
            break;
        }
    }
    return result_.out;
}

ProcessResult Process::finish(std::chrono::seconds time_limit) {
    const auto deadline = clock_type::now() + time_limit;
    bool in_time = true;
    while (out_fd_ >= 0 || err_fd_ >= 0) {
        // Worked out afresh on each pass, so a child that keeps trickling output cannot stretch
        // the limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) {
            in_time = false;
            break;
        }
    }
    if (!in_time) {
        // Must come before waitpid, which would otherwise wait for the child to end by itself.
        kill(pid_, SIGKILL);
    }
    int wait_status = 0;
    waitpid(pid_, &wait_status, 0);
    // Once reaped, the number may be reused by another process, so the destructor must not signal
    // it.
    pid_ = -1;
    // Exit code 3 gives status 3 and signal 0; death by SIGTERM gives -1 and 15; a timeout gives
    // -1 and 0, hiding the SIGKILL sent above.
    result_.status = in_time && WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    result_.signal = in_time && WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
    result_.core_dumped = WIFSIGNALED(wait_status) && WCOREDUMP(wait_status);
    return result_;
}

ProcessResult run(const std::vector<std::string>& argv, rlim_t file_size_limit,
                  const std::vector<std::string>* environment) {
    return Process(argv, file_size_limit, environment).finish();
}
