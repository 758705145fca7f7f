// SPDX-License-Identifier: MIT
#include "FerncryptRun.h"

#include "support/Wipe.h"
#include "texts.h"

#include <algorithm>
#include <cerrno>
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
bool is_caught(int signal) { return cli::is_ending_signal(signal); }

// Our standard output, for passing ferncrypt's texts on without ever
// waiting on a reader: a pipe or terminal opened anew without blocking (the
// flag would be shared through the descriptor we have), a socket written
// without waiting; a file does not make a writer wait. -1: the descriptor
// we have, as it is.
int open_own_output()
{
    struct stat status {};
    if (fstat(STDOUT_FILENO, &status) != 0 || S_ISREG(status.st_mode) || S_ISSOCK(status.st_mode))
        return -1;
    return open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

ssize_t write_at_once(int own, const char* bytes, std::size_t count)
{
    if (own >= 0)
        return write(own, bytes, count);
    const ssize_t sent = send(STDOUT_FILENO, bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL);
    return sent < 0 && errno == ENOTSOCK ? write(STDOUT_FILENO, bytes, count) : sent;
}

// Writes what fits at once; the rest is dropped, as a reader that does not
// keep up cannot have it without holding up the run's watch.
void write_what_fits(int descriptor, const char* bytes, std::size_t count)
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
      fStopEvent(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), fOwnOutput(open_own_output())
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
    if (fOwnOutput >= 0)
        close(fOwnOutput);
}

status_t FerncryptRun::Start(const char* program, const char* option, const char* path, cli::file_id file,
                             const SecretString& key)
{
    if (fStopEvent < 0)
        return B_ERROR;
    const char* argv[] = {program, "--key-fd=3", "--progress-fd=3", option, path, path, nullptr};
    static_assert(kChannel == 3, "the options name the channel's descriptor");
    const std::string expected = cli::expected_file_setting(file);
    if (const status_t started = fChild.Start(argv, kChannel, expected.c_str()); started != B_OK)
        return started;
    // Sent once ferncrypt says that no other process may take it from it; a
    // ferncrypt that goes before that says why on its output.
    fKey.SetTo(key.String(), key.Length());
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
                PassOnOutput(buffer, std::size_t(count));
        }
        if (watched[1].revents != 0) {
            const ssize_t count = fChild.ReadChannel(buffer, sizeof buffer);
            channelOpen = count > 0;
            if (channelOpen)
                ReadChannel(buffer, std::size_t(count));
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
    TakeOutputLine();
    fOutcome = Judge();
    fWindow->PostMessage(fEndCode);
}

// Passes ferncrypt's standard output on to ours, as far as that takes it at
// once, and keeps the reason it gives when it fails: the text after the
// error prefix on its first such line (a line on what it could not put back
// may follow). Its progress text says that it has begun to write.
void FerncryptRun::PassOnOutput(const char* bytes, std::size_t count)
{
    write_what_fits(fOwnOutput, bytes, count);
    for (std::size_t i = 0; i < count; i++) {
        if (bytes[i] == '\n')
            TakeOutputLine();
        else
            fOutputLine += bytes[i];
    }
}

void FerncryptRun::TakeOutputLine()
{
    constexpr std::string_view prefix = cli::error_prefix;
    if (fOutputLine.starts_with(prefix) && fReason.empty())
        fReason = fOutputLine.substr(prefix.size());
    if (fOutputLine.starts_with(cli::encrypting_text) || fOutputLine.starts_with(cli::decrypting_text))
        fBegan = true;
    fOutputLine.clear();
}

// Progress lines, then the end line; a line that is neither is passed over.
void FerncryptRun::ReadChannel(const char* bytes, std::size_t count)
{
    for (std::size_t i = 0; i < count; i++) {
        if (bytes[i] != '\n') {
            fChannelLine += bytes[i];
            continue;
        }
        if (fChannelLine == cli::ready_line)
            SendKey();
        else if (const std::optional<cli::run_progress> progress = cli::parse_progress_line(fChannelLine))
            fThousandths = progress->total == 0 ? 1000 : int(progress->done * 1000 / progress->total);
        else if (const std::optional<cli::run_end> end = cli::parse_end_line(fChannelLine))
            fEnd = end;
        fChannelLine.clear();
    }
}

// One message of the same length whatever the key: its first 32 bytes,
// zero-filled, and the line feed that ends it.
void FerncryptRun::SendKey()
{
    if (fKey.Length() == 0)
        return;
    SecretString message;
    char bytes[cli::key_message_size] = {};
    std::memcpy(bytes, fKey.String(), std::min(fKey.Length(), cli::key_message_size - 1));
    bytes[cli::key_message_size - 1] = '\n';
    message.SetTo(bytes, sizeof bytes);
    wipe(bytes, sizeof bytes);
    fKey.Clear();
    fChild.SendAndEnd(message.String(), message.Length());
}

// The end line says what the run left of the file. Without one, ferncrypt
// was killed or crashed, or ended before it opened the file, and how it
// ended tells.
FerncryptRun::Outcome FerncryptRun::Judge()
{
    Outcome outcome;
    ChildProcess::Ending ending;
    const bool awaited = fChild.Wait(&ending) == B_OK;
    const bool bySignal = awaited && !ending.exited;
    const bool byStop = bySignal && fStopAsked && ending.status == SIGTERM;
    const std::string signalled = bySignal ? "ferncrypt was stopped by signal " + std::to_string(ending.status) + " (" +
                                                 strsignal(ending.status) + ")"
                                           : std::string();
    // What ferncrypt said, or else how it ended.
    std::string said = fReason;
    if (said.empty() && !awaited)
        said = "the end of ferncrypt could not be awaited.";
    else if (said.empty() && ending.exited && ending.status != 0)
        said = "ferncrypt ended with exit status " + std::to_string(ending.status) + ".";
    outcome.stopped = byStop;

    if (!fEnd) {
        if (!bySignal) {
            const bool succeeded = awaited && ending.status == 0;
            outcome.verdict = succeeded ? Outcome::Verdict::succeeded : Outcome::Verdict::notChanged;
            outcome.reason = succeeded ? std::string() : said;
            outcome.endedFirst = succeeded && fStopAsked;
        } else if (byStop) {
            // Before ferncrypt took its signals over: it had opened nothing.
            outcome.reason = "the run was stopped, and the file is as it was.";
        } else if (is_caught(ending.status)) {
            outcome.reason = signalled + " and put the file back as it was.";
        } else {
            // SIGKILL, or a crash: no chance to put anything back.
            outcome.verdict = Outcome::Verdict::partlyChanged;
            outcome.reason = signalled + (fBegan ? " while it worked on the file, before it could put it back."
                                                 : " as it started, before it could put back anything it changed.");
        }
        return outcome;
    }

    outcome.ending = fEnd->ending;
    switch (fEnd->ending) {
    case cli::run_ending::done:
    case cli::run_ending::finished:
    case cli::run_ending::undone:
        outcome.verdict = Outcome::Verdict::succeeded;
        // Whole, though ferncrypt may report what it could not tidy up.
        outcome.reason = fReason;
        outcome.endedFirst = fStopAsked;
        break;
    case cli::run_ending::unchanged:
    case cli::run_ending::put_back:
        outcome.verdict = Outcome::Verdict::notChanged;
        if (byStop)
            outcome.reason = "the run was stopped, and the file is as it was.";
        else if (bySignal)
            outcome.reason = signalled + " and put the file back as it was.";
        else
            outcome.reason = said;
        break;
    case cli::run_ending::in_doubt:
        outcome.verdict = Outcome::Verdict::partlyChanged;
        outcome.firstInDoubt = fEnd->first;
        outcome.lastInDoubt = fEnd->last;
        // After a signal ferncrypt says only what it could not put back,
        // which the range tells.
        if (byStop)
            outcome.reason = "the run was stopped, but not all of the file could be put back.";
        else if (bySignal)
            outcome.reason = signalled + ", and not all of the file could be put back.";
        else
            outcome.reason = said;
        break;
    }
    return outcome;
}
