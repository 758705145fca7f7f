// SPDX-License-Identifier: MIT
// The fernseal host's command line and its refusals, each one clear line on
// standard error with exit status 1 where no display can show them, and its
// core dumps, which are off.

#include "common/Fixture.h"
#include "common/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::filesystem::path kHost = FERNLOCK_BIN_DIR "/fernseal";
const std::filesystem::path kAddOn = std::filesystem::path(FERNLOCK_BIN_DIR) / FERNSEAL_ADDON_DIR / "FernSeal.so";

using Result = ProcessResult;

// Runs `program` with `arguments` in an environment without any display.
Result run(const std::filesystem::path& program, const std::vector<std::string>& arguments)
{
    const std::vector<std::string> environment{"PATH=/usr/bin:/bin", "GDK_BACKEND=x11", "NO_AT_BRIDGE=1",
                                               // GTK's failed start leaves memory behind that is not ours.
                                               "ASAN_OPTIONS=detect_leaks=0"};
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return ::run(argv, RLIM_INFINITY, &environment);
}

class Host : public testing::Test {
protected:
    void SetUp() override
    {
        folder.write("file", "plain");
        folder.write("-dash", "plain");
    }

    Result Run(std::vector<std::string> arguments) { return run(kHost, arguments); }

    fixture::Folder folder;
};

TEST_F(Host, HelpAndVersion)
{
    const Result help = Run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: fernseal [--selection] [--] [FILE...]\n")) << help.out;
    EXPECT_EQ(help.err, "");

    const Result version = Run({"--version", "ignored"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "fernseal " FERNLOCK_VERSION "\n");
}

// Without a file the chooser opens, which needs the display.
TEST_F(Host, NoFileOpensTheChooser)
{
    for (const auto& arguments : {std::vector<std::string>{}, std::vector<std::string>{"--"}}) {
        const Result result = Run(arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err,
                  "fernseal: cannot open the display; run fernseal in a graphical session (is DISPLAY set?)\n");
        EXPECT_EQ(result.out, "");
    }
}

TEST_F(Host, RefusalsAreOneLine)
{
    const std::string file = (folder / "file").string();
    const std::string missing = (folder / "missing").string();
    const std::string dir = folder.path().string();
    std::filesystem::create_directory_symlink(dir, folder / "link");
    ASSERT_EQ(mkfifo((folder / "pipe").c_str(), 0600), 0);
    close(bind_unix_socket((folder / "socket").string()));
    const std::string oneFile =
        "fernseal: Fernlock encrypts or decrypts one local file at a time; select a single file and try again\n";
    struct Row {
        std::vector<std::string> arguments;
        std::string line;
    };
    const Row rows[] = {
        {{"--bogus", file}, "fernseal: unknown option '--bogus' (try 'fernseal --help')\n"},
        {{(folder / "-dash").string(), "-x"}, "fernseal: unknown option '-x' (try 'fernseal --help')\n"},
        {{file, missing}, "fernseal: cannot open '" + missing + "': No such file or directory\n"},
        {{file}, "fernseal: cannot open the display; run fernseal in a graphical session (is DISPLAY set?)\n"},
        // Only a regular file, links followed, and every one named.
        {{dir}, "fernseal: cannot open '" + dir + "': it is a folder, not a regular file\n"},
        {{(folder / "link").string(), file},
         "fernseal: cannot open '" + (folder / "link").string() + "': it is a folder, not a regular file\n"},
        {{file, "/dev/null"}, "fernseal: cannot open '/dev/null': it is a device, not a regular file\n"},
        {{(folder / "pipe").string()},
         "fernseal: cannot open '" + (folder / "pipe").string() + "': it is not a regular file\n"},
        {{(folder / "socket").string()},
         "fernseal: cannot open '" + (folder / "socket").string() + "': it is not a regular file\n"},
        // A file manager's selection: exactly one regular file.
        {{"--selection"}, oneFile},
        {{"--selection", file, file}, oneFile},
        {{"--selection", "--", dir}, "fernseal: cannot open '" + dir + "': it is a folder, not a regular file\n"},
        {{"--selection", file},
         "fernseal: cannot open the display; run fernseal in a graphical session (is DISPLAY set?)\n"},
        // After "--" every name is a file, even one that starts with a dash
        // or reads "--help": "-dash" is looked for as a file, and is missing.
        {{"--", "-dash", "--help"}, "fernseal: cannot open '-dash': No such file or directory\n"},
    };
    for (const Row& row : rows) {
        const Result result = Run(row.arguments);
        EXPECT_EQ(result.status, 1) << row.line;
        EXPECT_EQ(result.err, row.line);
        EXPECT_EQ(result.out, "");
    }
}

// A file the window could not change in place is refused before any key is
// typed, with the reason. As root, which may read and write anything, the
// host runs as nobody for this.
TEST_F(Host, UnreadableAndReadOnlyFilesAreRefused)
{
    const bool root = geteuid() == 0;
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
    const std::string unreadable = folder.write("unreadable", "plain").string();
    const std::string readOnly = folder.write("read-only", "plain").string();
    ASSERT_EQ(chmod(unreadable.c_str(), root ? 0600 : 0200), 0);
    ASSERT_EQ(chmod(readOnly.c_str(), root ? 0644 : 0444), 0);
    std::vector<std::string> asUser;
    if (root)
        asUser = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", kHost.string()};
    const struct {
        std::string file;
        std::string line;
    } rows[] = {
        {unreadable, "fernseal: cannot open '" + unreadable + "': you have no permission to read it\n"},
        {readOnly, "fernseal: cannot change '" + readOnly +
                       "': you have no permission to write to it, and Fernlock changes a file in place\n"},
    };
    for (const auto& [file, line] : rows) {
        std::vector<std::string> arguments = asUser;
        arguments.push_back(file);
        const Result result = run(root ? "/usr/bin/setpriv" : kHost, arguments);
        EXPECT_EQ(result.status, 1) << line;
        EXPECT_EQ(result.err, line);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(fixture::read(file), "plain");
    }
}

TEST_F(Host, FileNamedLikeAnOptionAfterTheEnd)
{
    const auto saved = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    const Result result = Run({"--", "-dash"});
    std::filesystem::current_path(saved);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "fernseal: cannot open the display; run fernseal in a graphical session (is DISPLAY set?)\n");
}

// A host copied into a folder of its own, with `addOn` (if any) installed
// where it looks for FernSeal.so.
std::filesystem::path installed_host(const fixture::Folder& folder, const std::filesystem::path& addOn)
{
    std::filesystem::create_directories(folder / "bin");
    std::filesystem::copy_file(kHost, folder / "bin/fernseal");
    if (!addOn.empty()) {
        const std::filesystem::path dir = folder / "bin" / FERNSEAL_ADDON_DIR;
        std::filesystem::create_directories(dir);
        std::filesystem::copy_file(addOn, dir / "FernSeal.so");
    }
    return folder / "bin/fernseal";
}

TEST_F(Host, MissingAddOn)
{
    const Result result = run(installed_host(folder, {}), {(folder / "file").string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.starts_with("fernseal: cannot load the add-on: ")) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
}

TEST_F(Host, AddOnWithoutEntryPoint)
{
    const Result result = run(installed_host(folder, FERNLOCK_NO_ENTRY_ADDON), {(folder / "file").string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.starts_with("fernseal: the add-on ")) << result.err;
    EXPECT_TRUE(result.err.ends_with("FernSeal.so has no entry point process_refs\n")) << result.err;
}

// The window starts the ferncrypt installed beside fernseal, by its path:
// when that one cannot run, fernseal says so before a key is typed, even
// with another ferncrypt on the search path.
TEST_F(Host, FerncryptBesideMustRun)
{
    const std::filesystem::path host = installed_host(folder, kAddOn);
    const std::filesystem::path beside = host.parent_path() / "ferncrypt";
    const std::filesystem::path built = std::filesystem::path(FERNLOCK_BIN_DIR) / "ferncrypt";
    std::filesystem::create_directory(folder / "decoy");
    std::filesystem::copy_file(built, folder / "decoy/ferncrypt");
    const std::vector<std::string> environment{"PATH=" + (folder / "decoy").string() + ":/usr/bin:/bin",
                                               "ASAN_OPTIONS=detect_leaks=0"};
    const std::string cannot = "fernseal: cannot run '" + beside.string() + "': ";
    const std::string installed = " (ferncrypt is installed beside fernseal)\n";
    struct Row {
        const char* what;
        void (*make)(const std::filesystem::path& built, const std::filesystem::path& beside);
        std::string line;
    };
    const Row rows[] = {
        {"missing", [](const auto&, const auto&) {}, cannot + "No such file or directory" + installed},
        {"not executable", [](const auto&, const auto& beside) { std::ofstream(beside) << "#!/bin/sh\n"; },
         cannot + "Permission denied" + installed},
        {"a folder", [](const auto&, const auto& beside) { std::filesystem::create_directory(beside); },
         cannot + "it is not a regular file" + installed},
        {"in place", [](const auto& built, const auto& beside) { std::filesystem::copy_file(built, beside); },
         "fernseal: cannot open the display; run fernseal in a graphical session (is DISPLAY set?)\n"},
    };
    for (const Row& row : rows) {
        std::filesystem::remove_all(beside);
        row.make(built, beside);
        const Result result = ::run({host.string(), (folder / "file").string()}, RLIM_INFINITY, &environment);
        EXPECT_EQ(result.status, 1) << row.what;
        EXPECT_EQ(result.err, row.line) << row.what;
    }
}

// The state field of /proc/<pid>/stat, once the process runs `name`; 0
// before that, or once it has gone.
char state_of(pid_t pid, const std::string& name)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size() ||
        stat.substr(open + 1, close - open - 1) != name)
        return 0;
    return stat[close + 2];
}

// Whether `argv`, blocked writing to a full pipe, dumps its core when sent
// SIGQUIT with the core size unlimited. A core goes into `folder`.
bool dumps_core(const std::vector<std::string>& argv, const std::filesystem::path& folder)
{
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    fcntl(pipeEnds[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, 'x');
    while (write(pipeEnds[1], filler.data(), filler.size()) > 0) {
    }
    fcntl(pipeEnds[1], F_SETFL, 0);

    rlimit core{};
    getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = core.rlim_max;
    std::vector<char*> args;
    for (const std::string& argument : argv)
        args.push_back(const_cast<char*>(argument.c_str()));
    args.push_back(nullptr);
    // The sanitizers keep their own processes from dumping unless told not to.
    char environment[] = "ASAN_OPTIONS=disable_coredump=0:detect_leaks=0";
    char* envp[] = {environment, nullptr};

    const pid_t child = fork();
    if (child == 0) {
        if (chdir(folder.c_str()) != 0)
            _exit(127);
        setrlimit(RLIMIT_CORE, &core);
        dup2(pipeEnds[1], STDOUT_FILENO);
        execve(args[0], args.data(), envp);
        _exit(127);
    }
    close(pipeEnds[1]);
    const std::string name = std::filesystem::path(argv[0]).filename().string();
    for (int tries = 0; state_of(child, name) != 'S' && tries < 3000; tries++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(child, SIGQUIT);
    int status = 0;
    waitpid(child, &status, 0);
    close(pipeEnds[0]);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT && WCOREDUMP(status);
}

// No key may reach a core file: fernseal turns its core dumps off before it
// does anything else.
TEST_F(Host, DumpsNoCore)
{
    if (!dumps_core({"/bin/echo", "blocked"}, folder.path()))
        GTEST_SKIP() << "this system writes no core dumps (see /proc/sys/kernel/core_pattern and ulimit -c)";
    EXPECT_FALSE(dumps_core({kHost.string(), "--help"}, folder.path()));
}

TEST(AddOn, ExportsOnlyProcessRefs)
{
    std::FILE* nm = popen(("nm -D --defined-only --format=just-symbols '" + kAddOn.string() + "'").c_str(), "r");
    ASSERT_NE(nm, nullptr);
    std::set<std::string> symbols;
    char line[512];
    while (std::fgets(line, sizeof line, nm) != nullptr)
        symbols.insert(std::string(line, std::strcspn(line, "\n")));
    EXPECT_EQ(pclose(nm), 0);
    EXPECT_EQ(symbols, std::set<std::string>{"process_refs"});
}

} // namespace
