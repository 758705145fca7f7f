// SPDX-License-Identifier: MIT
// Stands in for ferncrypt in tests: records its arguments exactly, and the
// key it is handed on a descriptor, prints what it is told to, reports its
// progress, and ends as it is told to. Its orders come from the environment,
// set by the test that starts the window.
//   FERNCRYPT_STUB_LOG       file that receives each argument after the
//                            program name, each followed by a zero byte
//   FERNCRYPT_STUB_KEY       file that receives the key read from the
//                            descriptor that --key-fd=N names, as read
//   FERNCRYPT_STUB_OUTPUT    text written to standard output
//   FERNCRYPT_STUB_SLEEP     milliseconds to wait before ending
//   FERNCRYPT_STUB_PROGRESS  reports spread over that wait, to the
//                            descriptor that --progress-fd=N names
//   FERNCRYPT_STUB_ENDED     file made just before the stub ends
//   FERNCRYPT_STUB_LINGER    file the stub waits for, its output and
//                            descriptors closed, once it has made the
//                            ended file: it has ended for a watcher that
//                            reads them, but is not yet gone
//   FERNCRYPT_STUB_IGNORE    a signal it ignores
//   FERNCRYPT_STUB_STATUS    exit status (default 0)
//   FERNCRYPT_STUB_SIGNAL    a signal to end by instead

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace {

const char* order(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "" : value;
}

// The descriptor that a leading "<prefix>N" names, or -1.
int descriptor(int argc, char* argv[], std::string_view prefix) {
    for (int i = 1; i < argc && std::string_view(argv[i]).starts_with("--"); i++)
        if (std::string_view(argv[i]).starts_with(prefix))
            return std::atoi(argv[i] + prefix.size());
    return -1;
}

std::string read_to_end(int fd) {
    std::string text;
    char buffer[256];
    ssize_t count;
    while ((count = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, std::size_t(count));
    return text;
}

void write_file(const std::string& path, const std::string& content) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        std::exit(99);
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
}

// Waits for `path`, at most the twenty seconds a test waits for a window.
void await_file(const std::string& path) {
    for (int tries = 0; tries < 20000 && access(path.c_str(), F_OK) != 0; tries++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace

int main(int argc, char* argv[]) {
    if (const int ignored = std::atoi(order("FERNCRYPT_STUB_IGNORE")); ignored != 0)
        std::signal(ignored, SIG_IGN);
    if (const int key_fd = descriptor(argc, argv, "--key-fd="); key_fd >= 0) {
        // As ferncrypt does, on the window's channel: ready, then the key as
        // one message, whose zero fill and line feed are not the key's text.
        if (key_fd == descriptor(argc, argv, "--progress-fd=") && write(key_fd, "READY\n", 6) != 6)
            return 97;
        std::string key = read_to_end(key_fd);
        if (const std::string log = order("FERNCRYPT_STUB_KEY_BYTES"); !log.empty())
            write_file(log, std::to_string(key.size()));
        if (!key.empty() && key.back() == '\n')
            key.pop_back();
        key = key.substr(0, key.find('\0'));
        if (const std::string log = order("FERNCRYPT_STUB_KEY"); !log.empty())
            write_file(log, key);
    }
    // The arguments' log says that the stub has started: by then it has the
    // key, which the window sends once it is ready for it.
    if (const std::string log = order("FERNCRYPT_STUB_LOG"); !log.empty()) {
        std::string arguments;
        for (int i = 1; i < argc; i++)
            arguments.append(argv[i], std::strlen(argv[i]) + 1);
        write_file(log, arguments);
    }
    std::fputs(order("FERNCRYPT_STUB_OUTPUT"), stdout);
    std::fflush(stdout);
    const int sleep = std::atoi(order("FERNCRYPT_STUB_SLEEP"));
    const int reports = std::atoi(order("FERNCRYPT_STUB_PROGRESS"));
    const int progress_fd = descriptor(argc, argv, "--progress-fd=");
    if (reports > 0 && progress_fd >= 0) {
        // The last report comes one interval before the end, so that a
        // watcher can see it.
        const auto interval = std::chrono::milliseconds(sleep / (reports + 1));
        for (int i = 1; i <= reports; i++) {
            std::this_thread::sleep_for(interval);
            const std::string line = std::to_string(i) + " " + std::to_string(reports) + "\n";
            if (write(progress_fd, line.data(), line.size()) < 0)
                return 98;
        }
        std::this_thread::sleep_for(interval);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(sleep));
    }
    const std::string linger = order("FERNCRYPT_STUB_LINGER");
    if (!linger.empty()) {
        close(STDOUT_FILENO);
        close(progress_fd);
        close(descriptor(argc, argv, "--key-fd="));
    }
    if (const std::string ended = order("FERNCRYPT_STUB_ENDED"); !ended.empty())
        write_file(ended, "");
    if (!linger.empty())
        await_file(linger);
    if (const int signal = std::atoi(order("FERNCRYPT_STUB_SIGNAL")); signal != 0)
        std::raise(signal);
    return std::atoi(order("FERNCRYPT_STUB_STATUS"));
}
