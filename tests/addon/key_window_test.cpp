// SPDX-License-Identifier: MIT
// The key window on the headless display, driven through message sequences
// as a person would drive it, with the stub ferncrypt on the search path.

#include "FernSeal.h"
#include "PAppWindow.h"
#include "Person.h"
#include "channel_lines.h"
#include "common/Fixture.h"
#include "interface/Button.h"
#include "interface/RadioButton.h"
#include "interface/TextControl.h"
#include "interface/TextView.h"
#include "interface/View.h"
#include "interface/headless/HeadlessDisplay.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using Arguments = std::vector<std::string>;
using Texts = std::pair<std::string, std::string>;

// Compared letter for letter with the text of the window's alert, so a change in the window's
// wording, even of one comma, has to be made here too.
constexpr const char* kRefusal = "The keys do not match, or the fields are empty.";
// These labels are how a step says which of the two text fields it types into or presses Enter in.
// The layout test spells them out again in its own table, so a renamed label has to change in both
// places.
constexpr const char* kKey = "Key:";
constexpr const char* kRetype = "Retype:";

struct Case {
    const char* name;
    std::vector<Step> steps;
    // Entries of the test's folder listed in "refs": "file", "other", "link"
    // (a symbolic link to "file") and "a file.bin".
    std::vector<std::string> refs{"file"};
    // A row that gives its own `.stub` replaces this whole default, not just the members it names.
    // With `.stub = {.status = 3}` the output is therefore not this text but what StubOrders
    // itself starts with.
    fixture::StubOrders stub{.output = "Encrypting...Complete!\n"};
    // What the stub writes on its progress descriptor once it has ended, as
    // ferncrypt writes its end line last; with none, no end line comes.
    std::string channel{};
    // Run appends the waiting and the Stop after the row's own steps, so these must already have
    // started the run, as a last click on Encrypt or Decrypt does.
    bool stopOnceStarted = false; // Stop is pressed once the stub has started
    // Handed to use_stub, for the row in which ferncrypt cannot be found. A row that sets
    // `channel` gets another search path afterwards, so the two are not meant to be combined.
    bool stubPresent = true;
    // Expected: ferncrypt's arguments ("<name>" is that entry's absolute
    // path), or nothing when it must not start; the alerts' texts; what
    // ReadFields found.
    std::optional<Arguments> arguments{};
    // Compared as a whole list: the order counts, and an alert that is not listed fails the case
    // as much as a missing one. Left empty, it demands that the window raises none.
    std::vector<std::string> alerts{};
    // One pair for each ReadFields step, the key first and the retyped key second. The refusal
    // rows use it to show that a refused key stays in the fields as it was typed.
    std::vector<Texts> fieldTexts{};
};

// Puts the typing of both fields in front of `then`, which nearly every scenario starts with. The
// two texts are separate parameters so that a row can make them differ: typed("Secret", "secret",
// ...) types two keys that must be refused.
std::vector<Step> typed(const char* key, const char* retype, std::vector<Step> then)
{
    // The key field comes first, then the retype field, and the caller's steps follow in their own
    // order, so a click in `then` finds both fields filled.
    std::vector<Step> steps{{Act::Type, kKey, key}, {Act::Type, kRetype, retype}};
    steps.insert(steps.end(), then.begin(), then.end());
    return steps;
}

// Each row becomes a test of its own. The arguments are written as mode, key, input, output,
// although the key is not really an argument: Expected leaves it out and ExpectedKey picks it. For
// LastSizeChosenCounts, the clicks 256Bit, 192Bit and Decrypt must give "-d192", since the later
// size replaces the earlier one. Rows without `arguments` require that the stub was not started,
// or, with stubPresent false, could not be. Rows with a `channel` check how the end line, the exit
// status or signal and the printed errors together choose the alert.
const Case kCases[] = {
    {.name = "BothFieldsEmpty",
     .steps = {{Act::Click, "Encrypt"}, {Act::ReadFields}, {Act::Click, "Cancel"}},
     .alerts = {kRefusal},
     .fieldTexts = {Texts{"", ""}}},
    {.name = "KeysDifferInCase",
     .steps = typed("Secret", "secret", {{Act::Click, "Encrypt"}, {Act::ReadFields}, {Act::Click, "Cancel"}}),
     .alerts = {kRefusal},
     .fieldTexts = {Texts{"Secret", "secret"}}},
    {.name = "KeysDifferByTrailingSpace",
     .steps = typed("secret", "secret ", {{Act::Click, "Decrypt"}, {Act::ReadFields}, {Act::Click, "Cancel"}}),
     .alerts = {kRefusal},
     .fieldTexts = {Texts{"secret", "secret "}}},
    {.name = "OnlyRetypeFilled",
     .steps = typed("", "secret", {{Act::Click, "Encrypt"}, {Act::Click, "Cancel"}}),
     .alerts = {kRefusal}},
    {.name = "RefusalThenCorrected",
     .steps =
         typed("secret", "Secret", {{Act::Click, "Encrypt"}, {Act::Type, kRetype, "secret"}, {Act::Click, "Encrypt"}}),
     .arguments = Arguments{"-e128", "secret", "<file>", "<file>"},
     .alerts = {kRefusal}},
    {.name = "EncryptWithoutTouchingTheSizes",
     .steps = typed("0123456789abcdef", "0123456789abcdef", {{Act::Click, "Encrypt"}}),
     .arguments = Arguments{"-e128", "0123456789abcdef", "<file>", "<file>"}},
    {.name = "LastSizeChosenCounts",
     .steps = typed("k", "k", {{Act::Click, "256Bit"}, {Act::Click, "192Bit"}, {Act::Click, "Decrypt"}}),
     .arguments = Arguments{"-d192", "k", "<file>", "<file>"}},
    {.name = "Size256Encrypt",
     .steps = typed("k", "k", {{Act::Click, "256Bit"}, {Act::Click, "Encrypt"}}),
     .arguments = Arguments{"-e256", "k", "<file>", "<file>"}},
    {.name = "BackTo128Decrypt",
     .steps = typed("k", "k", {{Act::Click, "256Bit"}, {Act::Click, "128Bit"}, {Act::Click, "Decrypt"}}),
     .arguments = Arguments{"-d128", "k", "<file>", "<file>"}},
    {.name = "EnterInEitherFieldStartsNothing",
     .steps = typed("k", "k", {{Act::Enter, kKey}, {Act::Enter, kRetype}, {Act::ReadFields}, {Act::Click, "Cancel"}}),
     .fieldTexts = {Texts{"k", "k"}}},
    {.name = "Cancel", .steps = typed("k", "k", {{Act::Click, "Cancel"}})},
    {.name = "CloseBox", .steps = typed("k", "k", {{Act::CloseBox}})},
    {.name = "SeveralEntriesTheLastCounts",
     .steps = typed("k", "k", {{Act::Click, "Encrypt"}}),
     .refs = {"file", "link", "a file.bin", "other"},
     .arguments = Arguments{"-e128", "k", "<other>", "<other>"}},
    {.name = "SymbolicLinkGivesItsTarget",
     .steps = typed("k", "k", {{Act::Click, "Encrypt"}}),
     .refs = {"link"},
     .arguments = Arguments{"-e128", "k", "<file>", "<file>"}},
    {.name = "SpacesStayInOneArgument",
     .steps = typed(" my  key ", " my  key ", {{Act::Click, "Encrypt"}}),
     .refs = {"a file.bin"},
     .arguments = Arguments{"-e128", " my  key ", "<a file.bin>", "<a file.bin>"}},
    {.name = "NoRefsGivesEmptyPaths",
     .steps = typed("k", "k", {{Act::Click, "Encrypt"}}),
     .refs = {},
     .arguments = Arguments{"-e128", "k", "", ""}},
    {.name = "MissingEntryGivesEmptyPath",
     .steps = typed("k", "k", {{Act::Click, "Encrypt"}}),
     .refs = {"gone"},
     .arguments = Arguments{"-e128", "k", "", ""}},
    {.name = "FerncryptMissing",
     .steps = typed("k", "k", {{Act::Click, "Encrypt"}}),
     .stubPresent = false,
     .alerts = {"The file was not encrypted: ferncrypt could not be started (No such file or directory)."}},
    {.name = "FerncryptFails",
     .steps = typed("k", "k", {{Act::Click, "Decrypt"}}),
     .stub = {.output = "Usage: ferncrypt [-e|-d] key input_file output_file\n\nERROR: Cannot Initialize Input File!\n",
              .status = 1},
     .arguments = Arguments{"-d128", "k", "<file>", "<file>"},
     .alerts = {"The file was not decrypted: Cannot Initialize Input File!"}},
    {.name = "FerncryptFailsSilently",
     .steps = typed("k", "k", {{Act::Click, "Encrypt"}}),
     .stub = {.status = 3},
     .arguments = Arguments{"-e128", "k", "<file>", "<file>"},
     .alerts = {"The file was not encrypted: ferncrypt ended with exit status 3."}},
    {.name = "FerncryptKilled",
     .steps = typed("k", "k", {{Act::Click, "Encrypt"}}),
     .stub = {.output = "Encrypting...", .signal = SIGKILL},
     .arguments = Arguments{"-e128", "k", "<file>", "<file>"},
     .alerts = {"The file may be partly encrypted: ferncrypt was stopped by signal 9 (Killed) while it worked on "
                "the file, before it could put it back. Restore it from a copy."}},
    {.name = "FerncryptKilledAsItStarted",
     .steps = typed("k", "k", {{Act::Click, "Decrypt"}}),
     .stub = {.signal = SIGKILL},
     .arguments = Arguments{"-d128", "k", "<file>", "<file>"},
     .alerts = {"The file may be partly decrypted: ferncrypt was stopped by signal 9 (Killed) as it started, before "
                "it could put back anything it changed. Restore it from a copy."}},
    {.name = "FerncryptStoppedPutsTheFileBack",
     .steps = typed("k", "k", {{Act::Click, "Encrypt"}}),
     .stub = {.output = "Encrypting...", .signal = SIGTERM},
     .arguments = Arguments{"-e128", "k", "<file>", "<file>"},
     .alerts = {"The file was not encrypted: ferncrypt was stopped by signal 15 (Terminated) and put the file back "
                "as it was."}},
    // A run that a failure ended after it had written: ferncrypt could not
    // put back all it changed, and its end line says which bytes.
    {.name = "FerncryptCannotPutTheFileBack",
     .steps = typed("k", "k", {{Act::Click, "Encrypt"}}),
     .stub = {.output = "Encrypting...\nERROR: Cannot Write Output File!\nERROR: Cannot Restore Input File! Its "
                        "bytes 0 to 524287 may be changed.\n",
              .status = 1},
     .channel = "END in-doubt 0 524287\n",
     .arguments = Arguments{"-e128", "k", "<file>", "<file>"},
     .alerts = {"The file may be partly encrypted: Cannot Write Output File! Its bytes 0 to 524287 may still be "
                "changed. Restore it from a copy."}},
    {.name = "FerncryptStoppedCannotPutTheFileBack",
     .steps = typed("k", "k", {{Act::Click, "Encrypt"}}),
     .stub = {.output = "Encrypting...\nERROR: Cannot Restore Input File! Its bytes 0 to 15 may be changed.\n",
              .signal = SIGINT},
     .channel = "END in-doubt 0 15\n",
     .arguments = Arguments{"-e128", "k", "<file>", "<file>"},
     .alerts = {"The file may be partly encrypted: ferncrypt was stopped by signal 2 (Interrupt), and not all of the "
                "file could be put back. Its bytes 0 to 15 may still be changed. Restore it from a copy."}},
    // Without an end line ferncrypt's texts decide nothing: it ended before
    // it opened the file.
    {.name = "ARestoreTextWithoutAnEndLine",
     .steps = typed("k", "k", {{Act::Click, "Encrypt"}}),
     .stub = {.output = "ERROR: Cannot Restore Input File! Its bytes 0 to 15 may be changed.\n", .status = 1},
     .arguments = Arguments{"-e128", "k", "<file>", "<file>"},
     .alerts = {"The file was not encrypted: Cannot Restore Input File! Its bytes 0 to 15 may be changed."}},

    // Each end line, and what the window makes of it.
    {.name = "EndDone",
     .steps = typed("k", "k", {{Act::Click, "Encrypt"}}),
     .channel = "1 2\n2 2\nEND done\n",
     .arguments = Arguments{"-e128", "k", "<file>", "<file>"}},
    {.name = "EndDoneWithARecordLeft",
     .steps = typed("k", "k", {{Act::Click, "Encrypt"}}),
     .stub = {.output = "Encrypting...\nERROR: Cannot Write Run Record!\n", .status = 1},
     .channel = "END done\n",
     .arguments = Arguments{"-e128", "k", "<file>", "<file>"},
     .alerts = {"The file is encrypted, but ferncrypt reported: Cannot Write Run Record!"}},
    {.name = "EndUnchanged",
     .steps = typed("k", "k", {{Act::Click, "Encrypt"}}),
     .stub = {.output = "ERROR: Cannot Write Run Record! /s/fernlock/runs: Permission denied; nothing was changed.\n",
              .status = 1},
     .channel = "END unchanged\n",
     .arguments = Arguments{"-e128", "k", "<file>", "<file>"},
     .alerts = {"The file was not encrypted: Cannot Write Run Record! /s/fernlock/runs: Permission denied; nothing "
                "was changed."}},
    {.name = "EndUnchangedBySignal",
     .steps = typed("k", "k", {{Act::Click, "Decrypt"}}),
     .stub = {.signal = SIGHUP},
     .channel = "END unchanged\n",
     .arguments = Arguments{"-d128", "k", "<file>", "<file>"},
     .alerts = {"The file was not decrypted: ferncrypt was stopped by signal 1 (Hangup) and put the file back as it "
                "was."}},
    {.name = "EndUnchangedForAnotherKey",
     .steps = typed("k", "k", {{Act::Click, "Encrypt"}}),
     .stub = {.output = "ERROR: File Holds An Interrupted Run Under Another Key! It was being encrypted with a 256-bit "
                        "key. Nothing was changed.\n",
              .status = 1},
     .channel = "END unchanged\n",
     .arguments = Arguments{"-e128", "k", "<file>", "<file>"},
     .alerts = {"The file was not encrypted: its interrupted run was started with another key or key size."}},
    {.name = "EndPutBackAfterAFailure",
     .steps = typed("k", "k", {{Act::Click, "Decrypt"}}),
     .stub = {.output = "Decrypting...\nERROR: Cannot Read Input File!\n", .status = 1},
     .channel = "END put-back\n",
     .arguments = Arguments{"-d128", "k", "<file>", "<file>"},
     .alerts = {"The file was not decrypted: Cannot Read Input File!"}},
    {.name = "EndPutBackBySignal",
     .steps = typed("k", "k", {{Act::Click, "Encrypt"}}),
     .stub = {.output = "Encrypting...", .signal = SIGTERM},
     .channel = "END put-back\n",
     .arguments = Arguments{"-e128", "k", "<file>", "<file>"},
     .alerts = {"The file was not encrypted: ferncrypt was stopped by signal 15 (Terminated) and put the file back "
                "as it was."}},
    {.name = "EndPutBackByStop",
     .steps = typed("k", "k", {{Act::Click, "Decrypt"}}),
     .stub = {.output = "Decrypting...", .sleepMilliseconds = 20000},
     .channel = "END put-back\n",
     .stopOnceStarted = true,
     .arguments = Arguments{"-d128", "k", "<file>", "<file>"},
     .alerts = {"The file was not decrypted: the run was stopped, and the file is as it was."}},
    {.name = "EndFinished",
     .steps = typed("k", "k", {{Act::Click, "Encrypt"}}),
     .stub = {.output = "Finishing the interrupted run that this file's record describes.\nEncrypting...Complete!\n"},
     .channel = "END finished\n",
     .arguments = Arguments{"-e128", "k", "<file>", "<file>"},
     .alerts = {"The interrupted encryption was finished, and the file is encrypted."}},
    {.name = "EndFinishedDecryption",
     .steps = typed("k", "k", {{Act::Click, "Decrypt"}}),
     .stub = {.output = "Finishing the interrupted run that this file's record describes.\nDecrypting...Complete!\n"},
     .channel = "END finished\n",
     .arguments = Arguments{"-d128", "k", "<file>", "<file>"},
     .alerts = {"The interrupted decryption was finished, and the file is decrypted."}},
    {.name = "EndUndone",
     .steps = typed("k", "k", {{Act::Click, "Decrypt"}}),
     .stub = {.output = "Undoing the interrupted run that this file's record describes.\nDecrypting...Complete!\n"},
     .channel = "END undone\n",
     .arguments = Arguments{"-d128", "k", "<file>", "<file>"},
     .alerts = {"The interrupted encryption was undone, and the file is back as it was before it."}},
    {.name = "EndUndoneDecryption",
     .steps = typed("k", "k", {{Act::Click, "Encrypt"}}),
     .stub = {.output = "Undoing the interrupted run that this file's record describes.\nEncrypting...Complete!\n"},
     .channel = "END undone\n",
     .arguments = Arguments{"-e128", "k", "<file>", "<file>"},
     .alerts = {"The interrupted decryption was undone, and the file is back as it was before it."}},
    {.name = "EndInDoubt",
     .steps = typed("k", "k", {{Act::Click, "Decrypt"}}),
     .stub = {.output = "Decrypting...\nERROR: Cannot Read Input File!\nERROR: Cannot Restore Input File! Its bytes "
                        "262144 to 524287 may be changed.\n",
              .status = 1},
     .channel = "END in-doubt 262144 524287\n",
     .arguments = Arguments{"-d128", "k", "<file>", "<file>"},
     .alerts = {"The file may be partly decrypted: Cannot Read Input File! Its bytes 262144 to 524287 may still be "
                "changed. Restore it from a copy."}},
    {.name = "EndInDoubtByStop",
     .steps = typed("k", "k", {{Act::Click, "Encrypt"}}),
     .stub = {.output = "Encrypting...", .sleepMilliseconds = 20000},
     .channel = "END in-doubt 16 31\n",
     .stopOnceStarted = true,
     .arguments = Arguments{"-e128", "k", "<file>", "<file>"},
     .alerts = {"The file may be partly encrypted: the run was stopped, but not all of the file could be put back. "
                "Its bytes 16 to 31 may still be changed. Restore it from a copy."}},
    {.name = "EndNoneKilled",
     .steps = typed("k", "k", {{Act::Click, "Decrypt"}}),
     .stub = {.output = "Decrypting...", .signal = SIGKILL},
     .channel = "1 4\n",
     .arguments = Arguments{"-d128", "k", "<file>", "<file>"},
     .alerts = {"The file may be partly decrypted: ferncrypt was stopped by signal 9 (Killed) while it worked on "
                "the file, before it could put it back. Restore it from a copy."}},
    // Stop sends SIGTERM, which this ferncrypt does not take; SIGKILL ends
    // it later: the file may be partly changed, whatever Stop asked.
    {.name = "StopThenKilled",
     .steps = typed("k", "k", {{Act::Click, "Decrypt"}}),
     .stub = {.output = "Decrypting...", .signal = SIGKILL, .sleepMilliseconds = 300, .ignoredSignal = SIGTERM},
     .channel = "1 4\n",
     .stopOnceStarted = true,
     .arguments = Arguments{"-d128", "k", "<file>", "<file>"},
     .alerts = {"The file may be partly decrypted: ferncrypt was stopped by signal 9 (Killed) while it worked on "
                "the file, before it could put it back. Restore it from a copy."}},
    {.name = "EndNoneExitStatus",
     .steps = typed("k", "k", {{Act::Click, "Encrypt"}}),
     .stub = {.output = "ERROR: Cannot Read Key!\n", .status = 1},
     .channel = "END sometime\n",
     .arguments = Arguments{"-e128", "k", "<file>", "<file>"},
     .alerts = {"The file was not encrypted: Cannot Read Key!"}},
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failure would show the bytes of the struct instead of the row's name.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Shared by the table's TEST_P and by the TEST_F tests below. The latter have no parameter, so
// they must build a Case of their own and hand it to Run rather than call GetParam, which
// GoogleTest stops with a fatal error outside a parameterized test.
class KeyWindow : public testing::TestWithParam<Case> {
protected:
    // Gives each test a fresh set of entries for `refs` to name. An entry "gone" is deliberately
    // not made: the row for a missing entry relies on its absence.
    void SetUp() override
    {
        // Records of interrupted runs, which the window looks for, are this
        // test's own.
        setenv("XDG_STATE_HOME", (folder / "state").c_str(), 1);
        folder.write("file", "plain text");
        folder.write("other", "other text");
        folder.write("a file.bin", "spaced");
        // The target is relative, so it is resolved in the folder that holds the link, wherever
        // the scratch folder lies. The row that opens "link" expects ferncrypt to get the path of
        // "file" instead.
        std::filesystem::create_symlink("file", folder / "link");
    }

    // Runs process_refs with the case's entries, the person taking the
    // case's steps, until process_refs returns.
    void Run(const Case& c)
    {
        // This has to come before the search path is changed below, so that the directory chosen
        // there is the one in force when the window starts ferncrypt.
        fixture::use_stub(c.stub, log, c.stubPresent);
        // The environment belongs to the whole process and outlives a test, so a case without a
        // channel text has to remove what an earlier case may have set. Otherwise its stub could
        // report an end that the case does not expect.
        if (c.channel.empty()) {
            unsetenv("FERNCRYPT_STUB_CHANNEL");
        } else {
            // The whole search path is replaced, not extended, so ferncrypt is looked for in this
            // one directory, whose stub takes the channel text from the variable set next.
            setenv("PATH", FERNLOCK_ENDING_STUB_DIR, 1);
            setenv("FERNCRYPT_STUB_CHANNEL", c.channel.c_str(), 1);
        }
        // A copy, because the case is const and the steps for Stop may still have to be added.
        std::vector<Step> steps = c.steps;
        if (c.stopOnceStarted) {
            // Waiting for the log first makes sure that there is a run to stop. Posted straight
            // after the click, Stop could reach the window before the stub had started, and the
            // case would test something else.
            steps.push_back({Act::AwaitFile, nullptr, logPath.c_str()});
            steps.push_back({Act::Post, nullptr, nullptr, kStop});
        }
        BMessage message(B_REFS_RECEIVED);
        // The entries go in as the row lists them, and that order matters: with "file", "link", "a
        // file.bin" and "other", the row expects ferncrypt to be given "other". An empty list
        // leaves the message without "refs", for which empty paths are expected.
        for (const std::string& name : c.refs) {
            entry_ref ref;
            // This must succeed for "gone" as well, which does not exist: a reference names a
            // folder and a leaf, and the case is about what the window does with one that leads to
            // nothing.
            ASSERT_EQ(get_ref_for_path((folder / name).c_str(), &ref), B_OK);
            message.AddRef("refs", &ref);
        }
        // The scratch folder itself, passed as the first argument of process_refs. The tests that
        // call process_refs without Run pass an empty entry_ref there.
        entry_ref directory;
        get_ref_for_path(folder.path().c_str(), &directory);

        // Kept in the fixture so that the test can ask after Run what the person saw. Each Run
        // replaces it, so a test that runs several times has to check the person before the next
        // run.
        person = std::make_unique<Person>(steps);
        // The capture starts before the thread and is released after the join, so that everything
        // printed during the run falls inside it.
        fixture::CapturedOutput captured(folder / "stdout");
        // process_refs does not return until the window has closed, so it needs a thread of its
        // own while this one plays the person. The lambda refers to `directory` and `message` on
        // this stack, which is sound because the thread is joined before they go out of scope.
        std::thread caller([&] { process_refs(directory, &message, nullptr); });
        person->Use(headless::wait_for_window());
        caller.join();
        output = captured.Release();
    }

    // The case gives the arguments of the four-argument form; the window
    // hands the key over on descriptor 3 instead, where ferncrypt reports
    // its progress too, and keeps it out of the arguments.
    std::optional<Arguments> Expected(const std::optional<Arguments>& arguments) const
    {
        // No arguments expected stays an empty optional rather than an empty list, so it equals
        // what stub_arguments gives for a stub that left no log, and differs from a start without
        // arguments.
        if (!arguments)
            return std::nullopt;
        Arguments expanded{"--key-fd=3", "--progress-fd=3"};
        for (std::size_t i = 0; i < arguments->size(); i++) {
            const std::string& argument = (*arguments)[i];
            // Index 1 is the key in the four-argument form. Since the lists must be equal, a key
            // that turned up among the real arguments would fail the case.
            if (i == 1)
                continue;
            // Cuts the angle brackets off: "<a file.bin>" has 12 characters, so substr(1, 10)
            // gives "a file.bin", which is then placed in the scratch folder. An empty argument
            // does not start with '<' and stays empty, as the rows without a usable entry need.
            expanded.push_back(argument.starts_with('<') ? (folder / argument.substr(1, argument.size() - 2)).string()
                                                         : argument);
        }
        return expanded;
    }

    // The counterpart of Expected: it takes the one element that Expected skips. It needs at least
    // two elements in a list that is given, which the rows keep by writing all four.
    static std::optional<std::string> ExpectedKey(const std::optional<Arguments>& arguments)
    {
        if (!arguments)
            return std::nullopt;
        return (*arguments)[1];
    }

    // Declared first because the members below are initialized from it, in the order of
    // declaration. It is also destroyed last, after the person and the paths that refer to it.
    fixture::Folder folder;
    std::filesystem::path log = folder / "ferncrypt-arguments";
    // A member rather than a temporary, since Run puts its c_str() into a step that is still read
    // while the window is open.
    std::string logPath = log.string(); // the stub has started once it exists
    std::unique_ptr<Person> person;
    std::string output;
};

// Run does all the work, and the checks come after process_refs has returned, so the stub's log,
// the alerts and the captured output are complete by then.
TEST_P(KeyWindow, EndsAsExpected)
{
    const Case& c = GetParam();
    Run(c);

    // The steps have to be enough to end the window, whether by Cancel, by the close box or by a
    // run that ends.
    EXPECT_FALSE(person->OutlivedSteps()) << "the window was still open after the last step";
    EXPECT_EQ(headless::windows_on_screen(), 0) << "process_refs returned before the window closed";
    // Both sides are optionals, so this also checks the cases in which ferncrypt must not start at
    // all.
    EXPECT_EQ(fixture::stub_arguments(log), Expected(c.arguments));
    EXPECT_EQ(fixture::stub_key(log), ExpectedKey(c.arguments));
    // The message has one size whatever the key: "k" with its 1 character and "0123456789abcdef"
    // with its 16 must both arrive as key_message_size bytes, so the size gives nothing away.
    if (c.arguments) {
        EXPECT_EQ(fixture::stub_key_bytes(log), cli::key_message_size) << "the key's message tells its length";
    }
    EXPECT_EQ(person->FieldTexts(), c.fieldTexts);

    // Gathered first and compared as one list below, so that a failure shows all the texts,
    // including an alert that should not have come.
    std::vector<std::string> alertTexts;
    for (const headless::AlertRecord& alert : headless::take_alerts()) {
        alertTexts.emplace_back(alert.text.String());
        EXPECT_STREQ(alert.title.String(), "");
        // An assertion that ends the test, because the next line reads the first button and would
        // be out of bounds with none.
        ASSERT_EQ(alert.buttons.size(), 1u);
        EXPECT_STREQ(alert.buttons[0].String(), "Ok");
        EXPECT_EQ(alert.width, B_WIDTH_AS_USUAL);
        EXPECT_EQ(alert.type, B_INFO_ALERT);
        EXPECT_TRUE(alert.overWindow);
    }
    EXPECT_EQ(alertTexts, c.alerts);
    // Whatever ferncrypt printed reaches our standard output unchanged.
    EXPECT_EQ(output, c.arguments ? c.stub.output : "");
}

// The generator's names become parts of the test names, so GoogleTest wants them unique and made
// of letters, digits and underscores. A new row's `name` has to keep to that.
INSTANTIATE_TEST_SUITE_P(MessageSequences, KeyWindow, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Stop, Cancel and the close box during a run all stop it: ferncrypt gets
// the signal it puts the file back on, and the alert says the file is as it
// was. The stub has started once it has written its record.
TEST_F(KeyWindow, StopCancelAndCloseDuringARunStopIt)
{
    // Named, so that the pointer handed to AwaitFile stays valid through all three runs.
    const std::string record = log.string();
    // Three ways to end a run: the Stop message posted to the window, the Cancel button and the
    // close box. Each takes its turn in a run of its own below, and all must give the same alert.
    const std::vector<Step> stops[] = {
        {{Act::Post, nullptr, nullptr, kStop}}, {{Act::Click, "Cancel"}}, {{Act::CloseBox}}};
    for (const std::vector<Step>& stop : stops) {
        // The previous round's log would satisfy AwaitFile at once, and the stop could come before
        // this round's stub had started.
        std::filesystem::remove(log);
        std::vector<Step> steps = typed("k", "k", {{Act::Click, "Decrypt"}, {Act::AwaitFile, nullptr, record.c_str()}});
        steps.insert(steps.end(), stop.begin(), stop.end());
        // The stub would sleep for 20 seconds and then make the file "ended". That is far longer
        // than the steps take, so the file's absence shows that the run was cut short and not
        // merely waited for.
        const Case stopped{
            .name = "Stopped", .steps = steps, .stub = {.sleepMilliseconds = 20000, .ended = folder / "ended"}};
        Run(stopped);
        EXPECT_FALSE(person->OutlivedSteps());
        EXPECT_FALSE(std::filesystem::exists(folder / "ended")) << "the run was not stopped";
        std::vector<std::string> texts;
        // Taking the alerts also clears them: each round expects exactly one text, so those of an
        // earlier round must not be handed out again.
        for (const headless::AlertRecord& alert : headless::take_alerts())
            texts.emplace_back(alert.text.String());
        EXPECT_EQ(texts, std::vector<std::string>{
                             "The file was not decrypted: the run was stopped, and the file is as it was."});
        EXPECT_EQ(headless::windows_on_screen(), 0);
    }
}

// A Stop that comes once the run's watch has seen ferncrypt close its ends,
// but before the window has heard that the run ended, is too late to stop
// it: the alert says that the file is encrypted. The stub ignores the signal,
// so that a Stop the watch still catches ends the same way.
TEST_F(KeyWindow, StopAfterTheRunHasEndedSaysSo)
{
    // The two files are a handshake between the person and the stub. The stub makes `ended` when
    // its work is done, and `gone`, made by the person, lets it exit.
    const std::string ended = (folder / "ended").string();
    const std::string gone = (folder / "gone").string();
    // The order of the steps is the point. The person waits for `ended`, posts Stop while the stub
    // still lingers, and only then makes `gone`. Without the lingering, the stub could exit and
    // the window close before Stop was posted, and the late Stop would not be tested.
    const Case late{
        .name = "Late",
        .steps = typed("k", "k",
                       {{Act::Click, "Encrypt"},
                        {Act::AwaitFile, nullptr, ended.c_str()},
                        {Act::Post, nullptr, nullptr, kStop},
                        {Act::MakeFile, nullptr, gone.c_str()}}),
        .stub = {.output = "Encrypting...Complete!\n", .ended = ended, .lingerUntil = gone, .ignoredSignal = SIGTERM}};
    Run(late);
    EXPECT_FALSE(person->OutlivedSteps());
    std::vector<std::string> texts;
    for (const headless::AlertRecord& alert : headless::take_alerts())
        texts.emplace_back(alert.text.String());
    EXPECT_EQ(texts, std::vector<std::string>{"The run had ended before it could be stopped: the file is encrypted."});
    EXPECT_EQ(headless::windows_on_screen(), 0);
}

// A standard output that nobody reads, already full, holds up neither the
// run nor Stop: what does not fit of ferncrypt's texts is dropped.
TEST_F(KeyWindow, AFullStandardOutputDoesNotHoldUpStop)
{
    // Nothing reads from ends[0]. It is kept open all the same until the run is over, because
    // writing to a pipe without a reader fails with EPIPE or raises SIGPIPE, which is not the case
    // of a full pipe.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // Non-blocking while the pipe is filled, so that the write that finds no room fails and ends
    // the loop below. A blocking write would wait here for a reader that does not come.
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    const std::string fill(4096, 'x');
    // Fills the pipe in pieces of 4096 bytes until one is refused. On Linux, where a pipe holds
    // 65536 bytes by default, 16 writes succeed and the 17th fails.
    while (write(ends[1], fill.data(), fill.size()) > 0) {
    }
    // Back to blocking before the run, which makes the test a hard one: a plain write to this
    // output would now hang, and Stop with it.
    fcntl(ends[1], F_SETFL, 0);
    // Sends out what stdio still buffers while descriptor 1 is the real output. Flushed after the
    // switch, it would go into the full pipe and block.
    std::fflush(stdout);
    // Kept so that the real output can be put back once the run is over.
    const int saved = dup(STDOUT_FILENO);
    dup2(ends[1], STDOUT_FILENO);

    // The test does by hand what Run does for the others, because Run captures the standard output
    // in a file and would take the full pipe's place.
    fixture::use_stub({.output = "Encrypting...", .sleepMilliseconds = 20000}, log);
    BMessage message(B_REFS_RECEIVED);
    entry_ref ref;
    get_ref_for_path((folder / "file").c_str(), &ref);
    message.AddRef("refs", &ref);
    const std::string record = log.string();
    // Waits for the stub's log before it posts Stop, so that there is a run to hold up. If the
    // output did block the window, the steps would not bring it to a close.
    Person stopper(typed(
        "k", "k",
        {{Act::Click, "Encrypt"}, {Act::AwaitFile, nullptr, record.c_str()}, {Act::Post, nullptr, nullptr, kStop}}));
    std::thread caller([&] { process_refs(entry_ref{}, &message, nullptr); });
    stopper.Use(headless::wait_for_window());
    caller.join();

    // The real output returns before the first check: a failure message printed into the full pipe
    // would hang the test instead of reporting.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(ends[0]);
    close(ends[1]);
    EXPECT_FALSE(stopper.OutlivedSteps());
    std::vector<std::string> texts;
    for (const headless::AlertRecord& alert : headless::take_alerts())
        texts.emplace_back(alert.text.String());
    EXPECT_EQ(texts,
              std::vector<std::string>{"The file was not encrypted: the run was stopped, and the file is as it was."});
}

// Enter, the size choices and a second confirmation during a run change
// nothing: one run, with what was chosen before it.
TEST_F(KeyWindow, ControlsDuringARunDoNothing)
{
    const std::string ended = (folder / "ended").string();
    // The stub takes 300 milliseconds, which leaves time for the clicks and Enter to arrive while
    // the run is on. Waiting for `ended` last keeps the person in step with the run until the stub
    // is done.
    const Case busy{.name = "Busy",
                    .steps = typed("k", "k",
                                   {{Act::Click, "Encrypt"},
                                    {Act::Click, "256Bit"},
                                    {Act::Enter, kKey},
                                    {Act::Click, "Decrypt"},
                                    {Act::AwaitFile, nullptr, ended.c_str()}}),
                    .stub = {.output = "Encrypting...Complete!\n", .sleepMilliseconds = 300, .ended = ended}};
    Run(busy);
    EXPECT_FALSE(person->OutlivedSteps());
    // Had the later controls counted, the log would show "-d256" or a second start. The first
    // click's "-e128" has to stand.
    EXPECT_EQ(fixture::stub_arguments(log), Expected(Arguments{"-e128", "k", "<file>", "<file>"}));
    EXPECT_TRUE(headless::take_alerts().empty());
    EXPECT_EQ(output, "Encrypting...Complete!\n");
}

// Run returns when process_refs has, so a file that exists then was made before the return. The
// stub makes it after a sleep of 300 milliseconds, and a process_refs that did not wait for its
// child would come back too early to find it.
TEST_F(KeyWindow, ReturnsOnlyAfterFerncryptHasEnded)
{
    const Case slow{.name = "Slow",
                    .steps = typed("k", "k", {{Act::Click, "Encrypt"}}),
                    .stub = {.sleepMilliseconds = 300, .ended = folder / "ended"}};
    Run(slow);
    EXPECT_TRUE(std::filesystem::exists(folder / "ended"));
    EXPECT_EQ(headless::windows_on_screen(), 0);
}

} // namespace

namespace {

// What the layout test expects of one control. `what` is the code of the message that the control
// sends, and `value` its state in a window just opened.
struct ControlRow {
    const char* label;
    const char* name;
    BRect frame;
    uint32 what;
    int32 value;
};

// The window's controls in the order they are created.
const ControlRow kControls[] = {
    {"128Bit", "", BRect(20, 20, 80, 40), 0x53313238, B_CONTROL_ON},
    {"192Bit", "", BRect(100, 20, 160, 40), 0x53313932, B_CONTROL_OFF},
    {"256Bit", "", BRect(180, 20, 240, 40), 0x53323536, B_CONTROL_OFF},
    {"Key:", "", BRect(20, 50, 225, 80), 0x6B657920, B_CONTROL_OFF},
    {"Retype:", "", BRect(20, 90, 225, 90), 0x6B657920, B_CONTROL_OFF},
    {"Encrypt", "enb", BRect(20, 140, 100, 160), 0x45435054, B_CONTROL_OFF},
    {"Decrypt", "decb", BRect(120, 140, 200, 160), 0x44435054, B_CONTROL_OFF},
    {"Cancel", "canbtn", BRect(240, 140, 320, 160), 0x42746E63, B_CONTROL_OFF},
};

// Compares side by side, so that a failure tells which edge is off and by how much, where a
// comparison of the whole rectangles would say only that they differ.
void expect_frame(BRect actual, BRect expected)
{
    EXPECT_EQ(actual.left, expected.left);
    EXPECT_EQ(actual.top, expected.top);
    EXPECT_EQ(actual.right, expected.right);
    EXPECT_EQ(actual.bottom, expected.bottom);
}

// Looks at the window before any step is taken, so what it checks is the state in which a person
// first meets it. The message carries no entries, and the window has to open all the same.
TEST_F(KeyWindow, IsLaidOutAsDesigned)
{
    BMessage message(B_REFS_RECEIVED);
    std::thread caller([&] { process_refs(entry_ref{}, &message, nullptr); });
    BWindow* window = headless::wait_for_window();

    // The window runs in a thread of its own, and its views may be read from here only while it is
    // locked. The lock is held over all the checks, so that nothing changes between them.
    window->Lock();
    expect_frame(window->Frame(), BRect(64, 64, 400, 240));
    // The same size as the frame but counted from the window's own corner: 400 - 64 = 336 wide and
    // 240 - 64 = 176 high.
    expect_frame(window->Bounds(), BRect(0, 0, 336, 176));
    EXPECT_STREQ(window->Title(), "Fernlock");
    EXPECT_EQ(window->Type(), B_TITLED_WINDOW);
    EXPECT_EQ(window->Flags(), 0x4042u);
    EXPECT_EQ(window->Workspaces(), B_CURRENT_WORKSPACE);

    // Must hold before ChildAt(0) is used. One view that fills the window carries all the
    // controls.
    ASSERT_EQ(window->CountChildren(), 1);
    BView* view = window->ChildAt(0);
    EXPECT_STREQ(view->Name(), "view");
    expect_frame(view->Frame(), window->Bounds());
    EXPECT_EQ(view->ResizingMode(), 0x1234u);
    EXPECT_EQ(view->Flags(), 0u);
    // The panel colour is asked for rather than written down, since it is a setting of the system
    // and may differ from one display to another.
    const rgb_color panel = ui_color(B_PANEL_BACKGROUND_COLOR);
    EXPECT_EQ(view->ViewColor().red, panel.red);
    EXPECT_EQ(view->ViewColor().green, panel.green);
    EXPECT_EQ(view->ViewColor().blue, panel.blue);

    // Ends the test if the counts differ, because the loop uses the same index for the children
    // and for the table and would read past the table's end with one control too many.
    ASSERT_EQ(view->CountChildren(), int32(std::size(kControls)));
    for (int32 i = 0; i < view->CountChildren(); i++) {
        const ControlRow& row = kControls[i];
        // Adds the label to each failure inside the loop, where the line number alone would not
        // tell which control is meant.
        SCOPED_TRACE(row.label);
        auto* control = dynamic_cast<BControl*>(view->ChildAt(i));
        ASSERT_NE(control, nullptr);
        EXPECT_STREQ(control->Label(), row.label);
        EXPECT_STREQ(control->Name(), row.name);
        expect_frame(control->Frame(), row.frame);
        ASSERT_NE(control->Message(), nullptr);
        EXPECT_EQ(control->Message()->what, row.what);
        // The 128Bit choice is the one that is on. This is why a run started without touching the
        // sizes is expected to use "-e128".
        EXPECT_EQ(control->Value(), row.value);
        EXPECT_EQ(control->ResizingMode(), 0x1212u);
        EXPECT_EQ(control->Flags(), 0x22000000u);
        const bool isRadio = dynamic_cast<BRadioButton*>(control) != nullptr;
        const bool isButton = dynamic_cast<BButton*>(control) != nullptr;
        auto* field = dynamic_cast<BTextControl*>(control);
        // The position decides the kind: 0 to 2 are the sizes, 3 and 4 the text fields, 5 to 7 the
        // buttons. Both directions are checked, so a control of the wrong kind fails on two of
        // these lines.
        EXPECT_EQ(isRadio, i < 3);
        EXPECT_EQ(field != nullptr, i == 3 || i == 4);
        EXPECT_EQ(isButton, i >= 5);
        if (field != nullptr) {
            EXPECT_EQ(field->Divider(), 40);
            // Both fields hold a key, so neither may show what is typed.
            EXPECT_TRUE(field->TextView()->IsTypingHidden());
            EXPECT_STREQ(field->Text(), "");
        }
    }
    // Released before the person acts: the window's thread needs the lock to handle messages, and
    // a click would wait for it without end.
    window->Unlock();

    // Cancel closes the window, without which process_refs would not return and the join below
    // would wait forever.
    Person person({{Act::Click, "Cancel"}});
    person.Use(window);
    caller.join();
    EXPECT_FALSE(person.OutlivedSteps());
}

} // namespace
