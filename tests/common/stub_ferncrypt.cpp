// SPDX-License-Identifier: MIT
// Stands in for ferncrypt in tests: records its arguments exactly, prints
// what it is told to, and ends as it is told to. Its orders come from the
// environment, set by the test that starts the window.
//   FERNCRYPT_STUB_LOG     file that receives each argument after the
//                          program name, each followed by a zero byte
//   FERNCRYPT_STUB_OUTPUT  text written to standard output
//   FERNCRYPT_STUB_SLEEP   milliseconds to wait before ending
//   FERNCRYPT_STUB_ENDED   file made just before the stub ends
//   FERNCRYPT_STUB_STATUS  exit status (default 0)
//   FERNCRYPT_STUB_SIGNAL  a signal to end by instead

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

const char* order(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "" : value;
}

} // namespace

int main(int argc, char* argv[]) {
    if (const std::string log = order("FERNCRYPT_STUB_LOG"); !log.empty()) {
        std::FILE* file = std::fopen(log.c_str(), "wb");
        if (file == nullptr)
            return 99;
        for (int i = 1; i < argc; i++)
            std::fwrite(argv[i], 1, std::string(argv[i]).size() + 1, file);
        std::fclose(file);
    }
    std::fputs(order("FERNCRYPT_STUB_OUTPUT"), stdout);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(order("FERNCRYPT_STUB_SLEEP"))));
    if (const std::string ended = order("FERNCRYPT_STUB_ENDED"); !ended.empty())
        std::fclose(std::fopen(ended.c_str(), "wb"));
    if (const int signal = std::atoi(order("FERNCRYPT_STUB_SIGNAL")); signal != 0)
        std::raise(signal);
    return std::atoi(order("FERNCRYPT_STUB_STATUS"));
}
