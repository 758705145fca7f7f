// SPDX-License-Identifier: MIT
// fernseal: opens Fernlock's key window for a file named on the command line
// or chosen in a file panel, loading the FernSeal add-on the way a file
// manager does.

#include "FernSeal.h"
#include "app/AppDefs.h"
#include "app/Message.h"
#include "interface/Alert.h"
#include "interface/Display.h"
#include "interface/FilePanel.h"
#include "storage/Entry.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kUsage = "Usage: fernseal [--selection] [--] [FILE...]\n"
                               "Opens Fernlock's key window for the last FILE, to encrypt or decrypt it in place;\n"
                               "without FILE, for the file chosen in a file chooser.\n"
                               "\n"
                               "  --selection  take the FILEs as a file manager's selection: refuse, in an\n"
                               "               alert, anything but exactly one regular file\n"
                               "  --help       display this help and exit\n"
                               "  --version    display version information and exit\n";

constexpr const char* kTitle = "Fernlock";
constexpr const char* kNoDisplay = "cannot open the display; run fernseal in a graphical session (is DISPLAY set?)";
constexpr const char* kOneFile =
    "Fernlock encrypts or decrypts one local file at a time; select a single file and try again";

using ProcessRefs = decltype(&process_refs);

struct Arguments {
    std::vector<std::string> files;
    bool selection = false;
};

int fail(const std::string& message)
{
    std::fprintf(stderr, "fernseal: %s\n", message.c_str());
    return EXIT_FAILURE;
}

// Says why no window opens: in an alert when `alert` and a display can be
// had, otherwise as a line on standard error.
int refuse(bool alert, const std::string& message)
{
    if (!alert || open_display() != B_OK)
        return fail(message);
    std::string text = message + ".";
    text[0] = char(std::toupper(static_cast<unsigned char>(text[0])));
    (new BAlert(kTitle, text.c_str(), "Ok"))->Go();
    return EXIT_FAILURE;
}

// Why the window cannot work on `file`, links followed; empty when it can.
std::string check_file(const std::string& file)
{
    const std::string cannot = "cannot open '" + file + "': ";
    struct stat status;
    if (stat(file.c_str(), &status) != 0)
        return cannot + std::strerror(errno);
    if (S_ISDIR(status.st_mode))
        return cannot + "it is a folder, not a regular file";
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))
        return cannot + "it is a device, not a regular file";
    if (!S_ISREG(status.st_mode))
        return cannot + "it is not a regular file";
    // Asked now, with the rights the window will run ferncrypt with, so that
    // nobody types a key twice for a file that cannot be changed.
    if (faccessat(AT_FDCWD, file.c_str(), R_OK, AT_EACCESS) != 0)
        return errno == EACCES ? cannot + "you have no permission to read it" : cannot + std::strerror(errno);
    if (faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0) {
        // Taken before the strings below, whose allocations may change it.
        const int error = errno;
        const std::string inPlace = ", and Fernlock changes a file in place";
        const std::string cannotChange = "cannot change '" + file + "': ";
        if (error == EACCES)
            return cannotChange + "you have no permission to write to it" + inPlace;
        if (error == EROFS)
            return cannotChange + "it is on a read-only file system" + inPlace;
        return cannotChange + std::strerror(error);
    }
    return "";
}

// Why the program at `path` cannot be started; empty when it can.
std::string check_program(const std::string& path)
{
    const std::string cannot = "cannot run '" + path + "': ";
    constexpr const char* kInstalled = " (ferncrypt is installed beside fernseal)";
    struct stat status;
    if (stat(path.c_str(), &status) != 0 || access(path.c_str(), X_OK) != 0)
        return cannot + std::strerror(errno) + kInstalled;
    if (!S_ISREG(status.st_mode))
        return cannot + "it is not a regular file" + kInstalled;
    return "";
}

// Adds each of `files` to the "refs" field of `message`; returns why one
// cannot be added, or the empty text.
std::string add_refs(const std::vector<std::string>& files, BMessage* message)
{
    for (const std::string& file : files) {
        if (std::string refusal = check_file(file); !refusal.empty())
            return refusal;
        entry_ref ref;
        if (const status_t error = get_ref_for_path(file.c_str(), &ref); error != B_OK)
            return "cannot open '" + file + "': " + status_text(error);
        message->AddRef("refs", &ref);
    }
    return "";
}

// Loads the add-on from `folder` and sets *entry to its process_refs;
// returns why it cannot, or the empty text.
std::string load_add_on(const std::string& folder, ProcessRefs* entry)
{
    const std::string addOn = folder + "/" FERNSEAL_ADDON_DIR "/FernSeal.so";
    void* library = dlopen(addOn.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return std::string("cannot load the add-on: ") + dlerror();
    *entry = reinterpret_cast<ProcessRefs>(dlsym(library, "process_refs"));
    if (*entry == nullptr)
        return "the add-on " + addOn + " has no entry point process_refs";
    return "";
}

// The folder this program was started from, found through /proc, so that it
// holds wherever the program is installed.
std::string own_folder()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return ".";
    path[length] = '\0';
    char* slash = std::strrchr(path, '/');
    return slash == path ? "/" : std::string(path, std::size_t(slash - path));
}

int run(int argc, char* argv[])
{
    // Off before anything else, so that no key typed later can reach a core
    // file or be read by another process of the same user.
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        return fail(std::string("cannot turn core dumps off: ") + std::strerror(errno));

    Arguments arguments;
    bool options = true;
    for (int i = 1; i < argc; i++) {
        const std::string argument = argv[i];
        if (options && argument == "--") {
            options = false;
        } else if (options && argument == "--help") {
            std::fputs(kUsage, stdout);
            return EXIT_SUCCESS;
        } else if (options && argument == "--version") {
            std::printf("fernseal %s\n", FERNLOCK_VERSION);
            return EXIT_SUCCESS;
        } else if (options && argument == "--selection") {
            arguments.selection = true;
        } else if (options && argument.size() > 1 && argument[0] == '-') {
            return fail("unknown option '" + argument + "' (try 'fernseal --help')");
        } else {
            arguments.files.push_back(argument);
        }
    }

    // Someone at a terminal reads a refusal there; a person who started us
    // from a menu or a file manager has no terminal to look at.
    bool alert = arguments.selection || !isatty(STDERR_FILENO);
    if (arguments.files.empty() && !arguments.selection) {
        if (open_display() != B_OK)
            return fail(kNoDisplay);
        entry_ref chosen;
        if (!BFilePanel(kTitle).Go(&chosen))
            return EXIT_SUCCESS;
        arguments.files.emplace_back(chosen.path.String());
        alert = true;
    }
    if (arguments.selection && arguments.files.size() != 1)
        return refuse(alert, kOneFile);

    BMessage message(B_REFS_RECEIVED);
    if (const std::string refusal = add_refs(arguments.files, &message); !refusal.empty())
        return refuse(alert, refusal);
    entry_ref first;
    entry_ref directory;
    if (const status_t error = message.FindRef("refs", 0, &first); error != B_OK)
        return refuse(alert, std::string("no file to open: ") + status_text(error));
    if (const status_t error = BEntry(&first).GetParent(&directory); error != B_OK)
        return refuse(alert, "cannot find the folder of '" + arguments.files.front() + "': " + status_text(error));

    const std::string folder = own_folder();
    ProcessRefs entry = nullptr;
    if (const std::string refusal = load_add_on(folder, &entry); !refusal.empty())
        return refuse(alert, refusal);

    // The window starts the ferncrypt installed with us by its path: one
    // found on the search path could be any program.
    const std::string ferncrypt = folder + "/ferncrypt";
    if (const std::string refusal = check_program(ferncrypt); !refusal.empty())
        return refuse(alert, refusal);
    entry_ref program;
    if (const status_t error = get_ref_for_path(ferncrypt.c_str(), &program); error != B_OK)
        return refuse(alert, "cannot run '" + ferncrypt + "': " + status_text(error));
    message.AddRef("ferncrypt", &program);

    if (open_display() != B_OK)
        return fail(kNoDisplay);
    // ferncrypt's texts are passed on to our standard output; a reader that
    // went away must not end us while ferncrypt still works on the file.
    std::signal(SIGPIPE, SIG_IGN);
    entry(directory, &message, nullptr);
    return EXIT_SUCCESS;
}

} // namespace

// The GUI thread, and the threads GIO starts for the file chooser, go on
// running to the very end: the process ends without the static destructors
// and exit handlers that would tear down what they still use.
int main(int argc, char* argv[])
{
    const int status = run(argc, argv);
    std::fflush(nullptr);
    std::_Exit(status);
}
