// SPDX-License-Identifier: MIT
#pragma once

#include "app/Looper.h"
#include "channel_lines.h"
#include "kernel/ChildProcess.h"
#include "support/SecretString.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

// One run of ferncrypt, watched on a thread of its own so that the window
// that started it stays free to show how far it has got and to stop it. The
// key goes over a private channel, never in ferncrypt's arguments or
// environment, and how far the run has got comes back the same way, with a
// last line that says how the run ended.
class FerncryptRun {
public:
    // How the run ended, once it has.
    struct Outcome {
        // What the run left of the file.
        enum class Verdict {
            succeeded,     // transformed, or an interrupted run finished or undone
            notChanged,    // as it was
            partlyChanged, // ferncrypt could not put back what it changed
        };
        Verdict verdict = Verdict::notChanged;
        // What ferncrypt's end line said; none when it was killed or crashed.
        std::optional<cli::run_ending> ending;
        std::uint64_t firstInDoubt = 0; // when `ending` is in_doubt
        std::uint64_t lastInDoubt = 0;
        // Why it did not simply succeed, for the alert alone: ferncrypt's
        // error text, or how it was ended; empty when there is nothing to say.
        std::string reason;
        bool stopped = false;    // Stop was asked for, and stopped it
        bool endedFirst = false; // Stop was asked for, but it had ended
    };

    // `window` is told `progressCode` whenever the run has got further, or
    // at least at every tick while it goes on, and `endCode` once it has
    // ended; it must take no other messages from this run, and must live
    // until Finish has returned.
    FerncryptRun(BLooper* window, uint32 progressCode, uint32 endCode);
    ~FerncryptRun(); // stops a run still going and waits for its end
    FerncryptRun(const FerncryptRun&) = delete;
    FerncryptRun& operator=(const FerncryptRun&) = delete;

    // Starts `program` with `option` on `path`, in place, and hands it `key`.
    // B_OK once it runs; otherwise the negated errno, and nothing is told.
    // `file` is the device and inode that `path` named when the window was
    // opened: ferncrypt refuses a path that names another file by then.
    status_t Start(const char* program, const char* option, const char* path, cli::file_id file,
                   const SecretString& key);

    // Asks the run to stop: ferncrypt then puts the file back as it was.
    // Any thread; at once.
    void Stop();

    // How far the run has got, from 0 to 1; below 0 while it is not known.
    float Fraction() const { return float(fThousandths.load()) / 1000; }

    // After `endCode` came: the watching thread is done, and this is how it
    // ended.
    Outcome Finish();

private:
    void Watch();
    void PassOnOutput(const char* bytes, std::size_t count);
    void TakeOutputLine();
    void ReadChannel(const char* bytes, std::size_t count);
    void SendKey();
    Outcome Judge();

    BLooper* fWindow;
    uint32 fProgressCode;
    uint32 fEndCode;
    ChildProcess fChild;
    int fStopEvent = -1;
    int fOwnOutput = -1; // our standard output opened without blocking, when it must be
    std::atomic<int> fThousandths{-1};
    std::string fChannelLine;
    std::optional<cli::run_end> fEnd; // the channel's end line, once it came
    bool fStopAsked = false;          // and the signal sent
    std::string fOutputLine;          // the line of ferncrypt's texts being passed on
    std::string fReason;              // what ferncrypt said after its first "ERROR: "
    bool fBegan = false;              // it said that it had begun to write
    SecretString fKey;                // until ferncrypt says it is ready for it
    std::thread fWatcher;
    Outcome fOutcome;
};
