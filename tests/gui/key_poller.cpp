// SPDX-License-Identifier: MIT
// Watches every process's command line and environment, as any user of the
// machine can, for a key: its text, or a run of zero bytes as long as it
// (what a key overwritten in place leaves in the process list). Scans /proc
// over and over until STOP_FILE exists, and prints one line for each process
// and place it saw either in ("PID PLACE key|length parent PPID name NAME"),
// then "scans N". The key comes in a file, so that
// the poller's own command line does not hold it.
//   key_poller KEY_FILE STOP_FILE

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// The whole of a /proc file, or nothing when it cannot be read (another
// user's environment, a process that has gone).
std::string read_all(const std::string& path)
{
    std::string content;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return content;
    char buffer[8192];
    ssize_t count;
    while ((count = read(fd, buffer, sizeof buffer)) > 0)
        content.append(buffer, std::size_t(count));
    close(fd);
    return content;
}

const char* finding(const std::string& content, std::string_view key)
{
    if (content.find(key) != std::string::npos)
        return "key";
    if (content.find(std::string(key.size(), '\0')) != std::string::npos)
        return "length";
    return nullptr;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::fputs("usage: key_poller KEY_FILE STOP_FILE\n", stderr);
        return 2;
    }
    const std::string key = read_all(argv[1]);
    if (key.empty())
        return 2;
    const char* stop = argv[2];
    // Our own memory holds the key, not our command line; /proc/self may.
    const std::string self = std::to_string(getpid());
    std::set<std::pair<std::string, std::string>> seen;
    long scans = 0;
    struct stat ignored;
    while (stat(stop, &ignored) != 0) {
        DIR* proc = opendir("/proc");
        if (proc == nullptr)
            return 1;
        while (const dirent* entry = readdir(proc)) {
            const std::string pid = entry->d_name;
            if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self)
                continue;
            for (const char* place : {"cmdline", "environ"}) {
                const std::string content = read_all("/proc/" + pid + "/" + place);
                if (const char* what = finding(content, key)) {
                    if (seen.emplace(pid, place).second) {
                        // The parent and the name, for the report: "PID (NAME) STATE PPID ...".
                        const std::string stat = read_all("/proc/" + pid + "/stat");
                        const std::size_t close = stat.rfind(')');
                        const std::string parent = close == std::string::npos
                                                       ? "?"
                                                       : stat.substr(close + 4, stat.find(' ', close + 4) - close - 4);
                        const std::string name = close == std::string::npos
                                                     ? "?"
                                                     : stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
                        std::printf("%s %s %s parent %s name %s\n", pid.c_str(), place, what, parent.c_str(),
                                    name.c_str());
                        std::fflush(stdout);
                    }
                }
            }
        }
        closedir(proc);
        scans++;
    }
    std::printf("scans %ld\n", scans);
    return 0;
}
