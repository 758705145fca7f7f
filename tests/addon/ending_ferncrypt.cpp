// SPDX-License-Identifier: MIT
// The stub ferncrypt with the last word on its progress descriptor, as the
// real one has: runs the stub with the same arguments and descriptors, and
// once it has ended writes FERNCRYPT_STUB_CHANNEL there (the end line, or
// any lines at all; nothing when it is empty), then ends as the stub did.
// An ending signal it is sent goes on to the stub, so that Stop ends the
// stub, and the text still comes after, as ferncrypt's end line does.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t stub = 0;

void pass_on(int signal)
{
    if (stub > 0)
        kill(stub, signal);
}

// The descriptor that a leading "--progress-fd=N" names, or -1.
int progress_descriptor(int argc, char* argv[])
{
    constexpr std::string_view prefix = "--progress-fd=";
    for (int i = 1; i < argc && std::string_view(argv[i]).starts_with("--"); i++)
        if (std::string_view(argv[i]).starts_with(prefix))
            return std::atoi(argv[i] + prefix.size());
    return -1;
}

} // namespace

int main(int argc, char* argv[])
{
    constexpr int kPassedOn[] = {SIGTERM, SIGINT, SIGHUP};
    sigset_t held;
    sigemptyset(&held);
    for (const int signal : kPassedOn) {
        std::signal(signal, pass_on);
        sigaddset(&held, signal);
    }
    // Held until the stub's pid is known, so that none is lost.
    sigset_t before;
    sigprocmask(SIG_BLOCK, &held, &before);
    const pid_t child = fork();
    if (child == 0) {
        sigprocmask(SIG_SETMASK, &before, nullptr);
        argv[0] = const_cast<char*>(FERNLOCK_STUB_PROGRAM);
        execv(FERNLOCK_STUB_PROGRAM, argv);
        _exit(127);
    }
    if (child < 0)
        return 126;
    stub = child;
    sigprocmask(SIG_SETMASK, &before, nullptr);

    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return 125;
    }
    const char* text = std::getenv("FERNCRYPT_STUB_CHANNEL");
    if (const int channel = progress_descriptor(argc, argv); channel >= 0 && text != nullptr) {
        for (std::size_t written = 0, length = std::strlen(text); written < length;) {
            const ssize_t count = write(channel, text + written, length - written);
            if (count <= 0)
                return 98;
            written += std::size_t(count);
        }
    }
    if (WIFSIGNALED(status)) {
        std::signal(WTERMSIG(status), SIG_DFL);
        sigset_t ending;
        sigemptyset(&ending);
        sigaddset(&ending, WTERMSIG(status));
        sigprocmask(SIG_UNBLOCK, &ending, nullptr);
        raise(WTERMSIG(status));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
