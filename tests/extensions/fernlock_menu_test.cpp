// SPDX-License-Identifier: MIT
#include "fernlock_menu.h"

#include "common/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string uri_for(const std::string& path)
{
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string text = uri;
    g_free(uri);
    return text;
}

// A file-info stand-in: what the file manager knows of an entry.
struct Entry {
    std::string uri;
    GFileType type;
};

char* uri_of_entry(gpointer entry) { return g_strdup(static_cast<const Entry*>(entry)->uri.c_str()); }

GFileType type_of_entry(gpointer entry) { return static_cast<const Entry*>(entry)->type; }

char* no_uri(gpointer) { return nullptr; }

// Nothing here is on disk: the decision is made from what the file manager
// has read, as looking again could hang it on a stalled mount.
const std::string kFile = "/home/me/-it's a \"file\" with spaces.txt";
const std::string kOther = "/home/me/other.txt";

TEST(MenuSelection, TakesALocalRegularFileLinksFollowed)
{
    const std::string non_utf8 = "/home/me/caf\xe9\xff.bin";
    const struct {
        std::string uri;
        GFileType type;
        std::string expected;
    } cases[] = {
        {uri_for(kFile), G_FILE_TYPE_REGULAR, kFile},
        {"file://localhost" + kOther, G_FILE_TYPE_REGULAR, kOther},
        {uri_for(non_utf8), G_FILE_TYPE_REGULAR, non_utf8},
        // A link to a regular file has its target's type; its own path is kept.
        {uri_for("/home/me/link"), G_FILE_TYPE_REGULAR, "/home/me/link"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fernlock_menu::local_regular_file(c.uri.c_str(), c.type), c.expected) << c.uri;
}

TEST(MenuSelection, RefusesAnythingButALocalRegularFile)
{
    const std::string here = uri_for(kFile);
    const struct {
        std::string uri;
        GFileType type;
    } cases[] = {
        // A folder, or a link to one.
        {here, G_FILE_TYPE_DIRECTORY},
        // A dangling link.
        {here, G_FILE_TYPE_SYMBOLIC_LINK},
        // A device, pipe or socket.
        {"file:///dev/null", G_FILE_TYPE_SPECIAL},
        {here, G_FILE_TYPE_SHORTCUT},
        {here, G_FILE_TYPE_MOUNTABLE},
        // Not read yet.
        {here, G_FILE_TYPE_UNKNOWN},
        {"file://elsewhere" + kFile, G_FILE_TYPE_REGULAR},
        {"trash:///other.txt", G_FILE_TYPE_REGULAR},
        {"sftp://host" + kOther, G_FILE_TYPE_REGULAR},
        {"smb://host/share/other.txt", G_FILE_TYPE_REGULAR},
        {"recent:///", G_FILE_TYPE_REGULAR},
        {kOther, G_FILE_TYPE_REGULAR},
        {"file:///tmp/nul%00byte", G_FILE_TYPE_REGULAR},
        {"file:", G_FILE_TYPE_REGULAR},
        {"", G_FILE_TYPE_REGULAR},
        {"not a URI at all \xff", G_FILE_TYPE_REGULAR},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fernlock_menu::local_regular_file(c.uri.c_str(), c.type), "") << c.uri << " of type " << c.type;
    EXPECT_EQ(fernlock_menu::local_regular_file(nullptr, G_FILE_TYPE_REGULAR), "");
}

TEST(MenuSelection, TakesExactlyOneEntry)
{
    Entry one{uri_for(kFile), G_FILE_TYPE_REGULAR};
    Entry two{uri_for(kOther), G_FILE_TYPE_REGULAR};
    Entry folder{uri_for("/home/me"), G_FILE_TYPE_DIRECTORY};
    GList* files = g_list_append(nullptr, &one);
    EXPECT_EQ(fernlock_menu::selected_file(files, uri_of_entry, type_of_entry), kFile);
    EXPECT_EQ(fernlock_menu::selected_file(files, no_uri, type_of_entry), "");
    files = g_list_append(files, &two);
    EXPECT_EQ(fernlock_menu::selected_file(files, uri_of_entry, type_of_entry), "");
    g_list_free(files);

    GList* a_folder = g_list_append(nullptr, &folder);
    EXPECT_EQ(fernlock_menu::selected_file(a_folder, uri_of_entry, type_of_entry), "");
    g_list_free(a_folder);

    EXPECT_EQ(fernlock_menu::selected_file(nullptr, uri_of_entry, type_of_entry), "");
    GList* no_entry = g_list_append(nullptr, nullptr);
    EXPECT_EQ(fernlock_menu::selected_file(no_entry, uri_of_entry, type_of_entry), "");
    g_list_free(no_entry);
}

// A type with an "activate" signal, as each file manager's menu item has.
GType item_type()
{
    static const GType type = [] {
        const GType registered = g_type_register_static_simple(G_TYPE_OBJECT, "FernlockTestItem", sizeof(GObjectClass),
                                                               nullptr, sizeof(GObject), nullptr, GTypeFlags(0));
        g_signal_new("activate", registered, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
        return registered;
    }();
    return type;
}

// A stub fernseal alone on the search path: it records the descriptors it
// got, as ls lists them, and its arguments, each ended by a NUL byte, and
// then waits at a gate until the test opens it (a minute at most, should the
// test fail first).
constexpr const char* kStub = R"(#!/bin/sh
LC_ALL=C ls -l /proc/self/fd >"$FERNSEAL_CALLS.fds"
printf '%s\0' "$@" >"$FERNSEAL_CALLS.part" && mv "$FERNSEAL_CALLS.part" "$FERNSEAL_CALLS"
timeout 60 head -n 1 "$FERNSEAL_GATE" >/dev/null
)";

class MenuStart : public ::testing::Test {
protected:
    ScratchDir dir;
    const std::string calls = dir.path("calls");
    const std::string gate = dir.path("gate");
    std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";

    void SetUp() override
    {
        fs::create_directory(dir.path("bin"));
        write_file(dir.path("bin/fernseal"), kStub);
        fs::permissions(dir.path("bin/fernseal"), fs::perms::owner_all);
        ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
        setenv("PATH", (dir.path("bin") + ":/usr/bin:/bin").c_str(), 1);
        setenv("FERNSEAL_CALLS", calls.c_str(), 1);
        setenv("FERNSEAL_GATE", gate.c_str(), 1);
    }

    void TearDown() override { setenv("PATH", saved_path.c_str(), 1); }

    // The stub's record, once it has written one.
    std::vector<std::string> recorded()
    {
        for (int i = 0; i < 1000 && !fs::exists(calls); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string content = read_file(calls);
        std::vector<std::string> arguments;
        for (std::size_t start = 0; start < content.size();) {
            const std::size_t end = content.find('\0', start);
            arguments.push_back(content.substr(start, end - start));
            start = end + 1;
        }
        return arguments;
    }

    // Lets the stub end.
    void release()
    {
        const int fd = open(gate.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "go\n", 3), 3);
        close(fd);
    }
};

TEST_F(MenuStart, StartsFernsealOnThePathWithoutWaitingForIt)
{
    const std::string file = dir.path("-it's a \"file\" with spaces.txt");
    write_file(file, "plain\n");
    // The stub is still waiting at its gate when this returns.
    ASSERT_TRUE(fernlock_menu::start_fernseal(file.c_str()));
    EXPECT_EQ(recorded(), (std::vector<std::string>{"--", file}));
    release();
    // Nothing is left for the file manager to reap.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// The descriptors that the stub's ls listed, but for 0, 1, 2 and the one ls
// reads the list through, each as "number -> what it is".
std::vector<std::string> stray_descriptors(const std::string& listing)
{
    std::vector<std::string> stray;
    std::size_t start = 0;
    for (std::size_t end; (end = listing.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = listing.substr(start, end - start);
        const std::size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos)
            continue;
        const std::string before = line.substr(0, arrow);
        const std::string number = before.substr(before.rfind(' ') + 1);
        const std::string target = line.substr(arrow + 4);
        const bool own = target.starts_with("/proc/") && target.ends_with("/fd");
        if (number != "0" && number != "1" && number != "2" && !own)
            stray.push_back(number + " -> " + target);
    }
    return stray;
}

TEST_F(MenuStart, PassesOnNoDescriptorOfTheFileManagers)
{
    const std::string file = dir.path("chosen.txt");
    write_file(file, "plain\n");
    // As the file manager may hold one: open, without close-on-exec.
    const int held = open(file.c_str(), O_RDONLY);
    ASSERT_GE(held, 3);
    ASSERT_TRUE(fernlock_menu::start_fernseal(file.c_str()));
    close(held);
    EXPECT_EQ(recorded(), (std::vector<std::string>{"--", file}));
    const std::string listing = read_file(calls + ".fds");
    EXPECT_NE(listing.find(" 0 -> /dev/null\n"), std::string::npos) << listing;
    EXPECT_EQ(stray_descriptors(listing), std::vector<std::string>{}) << listing;
    release();
}

TEST_F(MenuStart, ActivatingTheItemStartsFernseal)
{
    const std::string file = dir.path("chosen.txt");
    write_file(file, "plain\n");
    GObject* item = G_OBJECT(g_object_new(item_type(), nullptr));
    fernlock_menu::start_fernseal_on_activate(item, file);
    g_signal_emit_by_name(item, "activate");
    EXPECT_EQ(recorded(), (std::vector<std::string>{"--", file}));
    release();
    g_object_unref(item);
}

TEST_F(MenuStart, SaysWhenFernsealIsMissing)
{
    setenv("PATH", dir.path("nowhere").c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(fernlock_menu::start_fernseal("/tmp/any"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Fernlock: cannot start fernseal for '/tmp/any'"),
              std::string::npos);
}

} // namespace
