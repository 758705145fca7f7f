// SPDX-License-Identifier: MIT
#include "FerncryptRun.h"

#include "texts.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The descriptor ferncrypt gets its key on and reports its progress to.
constexpr int kChannel = 3;
// How often the window hears of a run that reports nothing.
constexpr int kTickMilliseconds = 100;

// ferncrypt puts the file back before it ends by one of these.
bool is_caught(int signal)
{
    return std::find(std::begin(cli::ending_signals), std::end(cli::ending_signals), signal) !=
           std::end(cli::ending_signals);
}

// Our standard output, for passing ferncrypt's texts on without ever
// waiting on a reader: a pipe or terminal opened anew without blocking (the
// flag would be shared through the descriptor we have), a socket written
// without waiting; a file does not make a writer wait. -1: the descriptor
// we have, as it is.
int open_relay()
{
    struct stat status {};
    if (fstat(STDOUT_FILENO, &status) != 0 || S_ISREG(status.st_mode) || S_ISSOCK(status.st_mode))
        return -1;
    return open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

ssize_t write_at_once(int relay, const char* bytes, std::size_t count)
{
    if (relay >= 0)
        return write(relay, bytes, count);
    const ssize_t sent = send(STDOUT_FILENO, bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL);
    return sent < 0 && errno == ENOTSOCK ? write(STDOUT_FILENO, bytes, count) : sent;
}

// Writes what fits at once; the rest is dropped, as a reader that does not
// keep up cannot have it without holding up the run's watch.
void relay(int descriptor, const char* bytes, std::size_t count)
{
    while (count > 0) {
        const ssize_t written = write_at_once(descriptor, bytes, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        bytes += written;
        count -= std::size_t(written);
    }
}

} // namespace

FerncryptRun::FerncryptRun(BLooper* window, uint32 progressCode, uint32 endCode)
    : fWindow(window), fProgressCode(progressCode), fEndCode(endCode),
      fStopEvent(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), fRelay(open_relay())
{
}

FerncryptRun::~FerncryptRun()
{
    if (fWatcher.joinable()) {
        Stop();
        fWatcher.join();
    }
    if (fStopEvent >= 0)
        close(fStopEvent);
    if (fRelay >= 0)
        close(fRelay);
}

status_t FerncryptRun::Start(const char* program, const char* option, const char* path, const SecretString& key)
{
    if (fStopEvent < 0)
        return B_ERROR;
    const char* argv[] = {program, "--key-fd=3", "--progress-fd=3", option, path, path, nullptr};
    static_assert(kChannel == 3, "the options name the channel's descriptor");
    if (const status_t started = fChild.Start(argv, kChannel); started != B_OK)
        return started;
    // A ferncrypt that went before it read the key says why on its output.
    fChild.SendAndEnd(key.String(), key.Length());
    fWatcher = std::thread([this] { Watch(); });
    return B_OK;
}

void FerncryptRun::Stop()
{
    if (fStopEvent >= 0)
        eventfd_write(fStopEvent, 1);
}

FerncryptRun::Outcome FerncryptRun::Finish()
{
    if (fWatcher.joinable())
        fWatcher.join();
    return fOutcome;
}

void FerncryptRun::Watch()
{
    bool outputOpen = true;
    bool channelOpen = true;
    // Both of ferncrypt's ends closed: it has ended, or is about to.
    while (outputOpen || channelOpen) {
        pollfd watched[] = {{outputOpen ? fChild.OutputDescriptor() : -1, POLLIN, 0},
                            {channelOpen ? fChild.ChannelDescriptor() : -1, POLLIN, 0},
                            {fStopEvent, POLLIN, 0}};
        poll(watched, 3, kTickMilliseconds);
        char buffer[4096];
        if (watched[0].revents != 0) {
            const ssize_t count = fChild.ReadOutput(buffer, sizeof buffer);
            outputOpen = count > 0;
            if (outputOpen)
                Relay(buffer, std::size_t(count));
        }
        if (watched[1].revents != 0) {
            const ssize_t count = fChild.ReadChannel(buffer, sizeof buffer);
            channelOpen = count > 0;
            if (channelOpen)
                ReadProgress(buffer, std::size_t(count));
        }
        if (watched[2].revents != 0) {
            eventfd_t asked;
            eventfd_read(fStopEvent, &asked);
            // ferncrypt puts the file back on this signal.
            if (!fStopAsked && fChild.Signal(SIGTERM) == B_OK)
                fStopAsked = true;
        }
        fWindow->PostMessage(fProgressCode);
    }
    EndLine();
    fOutcome = Judge();
    fWindow->PostMessage(fEndCode);
}

// Passes ferncrypt's standard output on to ours, as far as that takes it at
// once, and keeps the reason it gives when it fails: the text after the
// error prefix on its last such line. Its progress text says that it has
// begun to write.
void FerncryptRun::Relay(const char* bytes, std::size_t count)
{
    relay(fRelay, bytes, count);
    for (std::size_t i = 0; i < count; i++) {
        if (bytes[i] == '\n')
            EndLine();
        else
            fLine += bytes[i];
    }
}

void FerncryptRun::EndLine()
{
    constexpr std::string_view prefix = cli::error_prefix;
    if (fLine.starts_with(prefix))
        fReason = fLine.substr(prefix.size());
    if (fLine.starts_with(cli::encrypting_text) || fLine.starts_with(cli::decrypting_text))
        fBegan = true;
    fLine.clear();
}

// Lines "DONE TOTAL" of byte counts; a line that is not one is passed over.
void FerncryptRun::ReadProgress(const char* bytes, std::size_t count)
{
    for (std::size_t i = 0; i < count; i++) {
        if (bytes[i] != '\n') {
            fProgressLine += bytes[i];
            continue;
        }
        const std::string_view line(fProgressLine);
        unsigned long long done = 0;
        unsigned long long total = 0;
        const auto first = std::from_chars(line.data(), line.data() + line.size(), done);
        if (first.ec == std::errc{} && first.ptr < line.data() + line.size() && *first.ptr == ' ') {
            const auto second = std::from_chars(first.ptr + 1, line.data() + line.size(), total);
            if (second.ec == std::errc{} && second.ptr == line.data() + line.size() && done <= total)
                fThousandths = total == 0 ? 1000 : int(done * 1000 / total);
        }
        fProgressLine.clear();
    }
}

FerncryptRun::Outcome FerncryptRun::Judge()
{
    ChildProcess::Ending ending;
    if (fChild.Wait(&ending) != B_OK)
        return {"the end of ferncrypt could not be awaited."};
    if (!ending.exited) {
        // A signal ferncrypt catches leaves the file as it was, unless it
        // says it could not put it back; any other (SIGKILL) gives it no
        // chance to.
        if (fReason.starts_with(cli::restore_failure))
            return {fReason, true};
        if (fStopAsked && ending.status == SIGTERM)
            return {"the run was stopped, and the file is as it was.", false, true};
        const std::string stopped =
            "ferncrypt was stopped by signal " + std::to_string(ending.status) + " (" + strsignal(ending.status) + ")";
        if (is_caught(ending.status))
            return {stopped + " and put the file back as it was."};
        if (fBegan)
            return {stopped + " while it worked on the file, before it could put it back.", true};
        return {stopped + " as it started, before it could put back anything it changed.", true};
    }
    if (ending.status == 0) {
        Outcome succeeded;
        succeeded.endedFirst = fStopAsked;
        return succeeded;
    }
    const std::string reason =
        fReason.empty() ? "ferncrypt ended with exit status " + std::to_string(ending.status) + "." : fReason;
    // A failure ferncrypt reports leaves the file as it was, unless the
    // report says the file could not be put back.
    return {reason, reason.starts_with(cli::restore_failure)};
}
