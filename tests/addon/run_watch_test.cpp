// SPDX-License-Identifier: MIT
// A run's watch on its own, without a window: what it reads on ferncrypt's
// channel, how far the run has got and how it ended, from the stub with the
// last word on the channel.

#include "FerncryptRun.h"
#include "app/AppDefs.h"
#include "common/Fixture.h"
#include "kernel/OS.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace {

// The run gets both codes, but Watcher acts only on kEnded, as the test reads the progress from
// the run itself once it has ended. The space in "end " makes up its fourth character.
constexpr uint32 kProgress = four_char_code("prog");
constexpr uint32 kEnded = four_char_code("end ");

// Stands in for the window: it hears of the run, and says when it ended.
class Watcher : public BLooper {
public:
    void MessageReceived(BMessage* message) override
    {
        // A promise takes a value only once and throws on a second, so one Watcher serves one run.
        if (message->what == kEnded)
            fEnded.set_value();
    }

    // Can be called only once, as a promise gives out a single future.
    std::future<void> Ended() { return fEnded.get_future(); }

private:
    std::promise<void> fEnded;
};

struct ChannelCase {
    const char* name;
    std::string channel; // what ferncrypt writes there, as it ends
    // Compared as float(thousandths) / 1000, exactly: "1 3" must give 0.333, not a third, and an
    // unknown progress -0.001.
    int thousandths;     // how far the run got, -1 when it is not known
    // Stays empty when the channel holds no END line that counts, be it an unknown word or an
    // in-doubt without its range.
    std::optional<cli::run_ending> ending{};
    std::uint64_t firstInDoubt = 0;
    std::uint64_t lastInDoubt = 0;
};

// A line that is no report leaves the last good one standing: "x", "1 2", "1 4 5" gives 500. In
// NotReports each line breaks the form in its own way, such as a third number, a space at either
// end or a minus sign.
const ChannelCase kChannelCases[] = {
    {.name = "OneReport", .channel = "1 4\n", .thousandths = 250},
    {.name = "TheLastReportCounts", .channel = "1 4\n3 4\n", .thousandths = 750},
    {.name = "InThousandths", .channel = "1 3\n", .thousandths = 333},
    {.name = "NothingToDoIsAllDone", .channel = "0 0\n", .thousandths = 1000},
    {.name = "CountsPastFourGiB", .channel = "6442450944 8589934592\n", .thousandths = 750},
    {.name = "MoreDoneThanThereIs", .channel = "5 3\n", .thousandths = -1},
    {.name = "NotReports", .channel = "1 4 5\n1\n 1 4\n1 4 \n-1 4\nx y\n\n", .thousandths = -1},
    {.name = "ALineNotEnded", .channel = "1 4", .thousandths = -1},
    {.name = "AReportAmongOtherLines", .channel = "x\n1 2\n1 4 5\n", .thousandths = 500},
    {.name = "ReportsThenTheEnd",
     .channel = "1 2\n2 2\nEND done\n",
     .thousandths = 1000,
     .ending = cli::run_ending::done},
    {.name = "EndFinished", .channel = "END finished\n", .thousandths = -1, .ending = cli::run_ending::finished},
    {.name = "EndUndone", .channel = "END undone\n", .thousandths = -1, .ending = cli::run_ending::undone},
    {.name = "EndPutBack", .channel = "1 8\nEND put-back\n", .thousandths = 125, .ending = cli::run_ending::put_back},
    {.name = "EndUnchanged", .channel = "END unchanged\n", .thousandths = -1, .ending = cli::run_ending::unchanged},
    {.name = "EndInDoubt",
     .channel = "3 4\nEND in-doubt 4096 8191\n",
     .thousandths = 750,
     .ending = cli::run_ending::in_doubt,
     .firstInDoubt = 4096,
     .lastInDoubt = 8191},
    {.name = "AnEndNotKnown", .channel = "END later\n", .thousandths = -1},
    {.name = "AnEndWithoutItsRange", .channel = "END in-doubt\n", .thousandths = -1},
};

// GoogleTest finds this by the argument's type and prints the case's name instead of the struct's
// bytes.
void PrintTo(const ChannelCase& c, std::ostream* out) { *out << c.name; }

class RunWatch : public testing::TestWithParam<ChannelCase> {
protected:
    void SetUp() override
    {
        setenv("XDG_STATE_HOME", (folder / "state").c_str(), 1);
        fixture::use_stub({}, folder / "arguments");
        // Replaces the whole search path, so the bare name "ferncrypt" given to Start is looked up
        // in this directory alone.
        setenv("PATH", FERNLOCK_ENDING_STUB_DIR, 1);
    }

    fixture::Folder folder;
};

TEST_P(RunWatch, ReadsTheChannel)
{
    const ChannelCase& c = GetParam();
    // Must come before Start, since a child gets its environment when it is started.
    setenv("FERNCRYPT_STUB_CHANNEL", c.channel.c_str(), 1);
    // On the heap and never deleted here: a BLooper deletes itself when it quits.
    auto* watcher = new Watcher;
    std::future<void> ended = watcher->Ended();
    watcher->Run();
    {
        // The inner block destroys the run while the watcher it points to still exists.
        FerncryptRun run(watcher, kProgress, kEnded);
        SecretString key;
        key.SetTo("k");
        const std::string file = folder.write("file", "plain text").string();
        struct stat status;
        ASSERT_EQ(stat(file.c_str(), &status), 0);
        ASSERT_EQ(run.Start("ferncrypt", "-e128", file.c_str(), {status.st_dev, status.st_ino}, key), B_OK);
        ended.wait();
        const FerncryptRun::Outcome outcome = run.Finish();
        EXPECT_EQ(run.Fraction(), float(c.thousandths) / 1000);
        EXPECT_EQ(outcome.ending, c.ending);
        EXPECT_EQ(outcome.firstInDoubt, c.firstInDoubt);
        EXPECT_EQ(outcome.lastInDoubt, c.lastInDoubt);
    }
    // Read before the quit is posted, because the watcher may be gone straight after; the wait
    // then needs only the id.
    const thread_id thread = watcher->Thread();
    watcher->PostMessage(B_QUIT_REQUESTED);
    status_t exitValue = B_OK;
    wait_for_thread(thread, &exitValue);
}

INSTANTIATE_TEST_SUITE_P(Lines, RunWatch, testing::ValuesIn(kChannelCases),
                         [](const testing::TestParamInfo<ChannelCase>& info) { return info.param.name; });

} // namespace
