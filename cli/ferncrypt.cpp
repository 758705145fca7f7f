// SPDX-License-Identifier: MIT
// ferncrypt: encrypts or decrypts one file with AES, each 16-byte block on its
// own (electronic codebook), the last partial block zero-filled.
// Everything it says goes to standard output; it exits with status 0 or 1.
#include "aes.h"
#include "channel_lines.h"
#include "private_channel.h"
#include "run.h"
#include "support/Locked.h"
#include "support/Wipe.h"
#include "texts.h"

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char usage_text[] = "Encrypts a file using Advanced Encryption Standard\n"
                              "AES uses Rijndael, a 128-bit block cipher, to encrypt\n"
                              "\n"
                              "Usage: ferncrypt [-e|-d] key input_file output_file\n"
                              "\n"
                              "key: bits used to encrypt file; up 128 bits (16 characters)\n"
                              "input_file: path of the input data\n"
                              "output_file: path to place output data\n"
                              "\n"
                              "options:\n"
                              "  -e, -e16, -e128     encrypt the input file, 128-bit key\n"
                              "      -e24, -e192                           , 192-bit key\n"
                              "      -e32, -e256                           , 256-bit key\n"
                              "\n"
                              "  -d, -d16, -d128     decrypt the input file, 128-bit key\n"
                              "      -d24, -d192                           , 192-bit key\n"
                              "      -d32, -d256                           , 256-bit key\n"
                              "\n"
                              "      --help          displays this text and exits\n"
                              "      --version       displays version and exits\n";

constexpr char version_text[] = "ferncrypt " FERNLOCK_VERSION " for BeOS x86\n"
                                "\n"
                                "AES as FIPS-197 defines it, each 16-byte block encrypted on its own.\n"
                                "The last partial block is zero-filled; decryption keeps the fill.\n"
                                "Nothing in the output records the key or checks it: keep the key safe.\n"
                                "Part of Fernlock, free to use at your own risk, without warranty.\n";

using cli::direction;

struct option {
    const char* text;
    direction dir;
    unsigned long bits;
};

// Matched whole and case-sensitively, from the top. No two texts are alike
// (checked below), so the first match is the only one and the order decides
// nothing; the rows keep the order the program has always had, decryption
// first.
// clang-format off
constexpr option option_table[] = {
    {"-d", direction::decrypt, 128},
    {"--decrypt", direction::decrypt, 128},
    {"-d16", direction::decrypt, 128},
    {"-d128", direction::decrypt, 128},
    {"-d24", direction::decrypt, 192},
    {"-d192", direction::decrypt, 192},
    {"-d32", direction::decrypt, 256},
    {"-d256", direction::decrypt, 256},
    {"-e32", direction::encrypt, 256},
    {"-e256", direction::encrypt, 256},
    {"-e24", direction::encrypt, 192},
    {"-e192", direction::encrypt, 192},
    {"-e", direction::encrypt, 128},
    {"--encrypt", direction::encrypt, 128},
    {"-e16", direction::encrypt, 128},
    {"-e128", direction::encrypt, 128},
};
// clang-format on

constexpr bool all_texts_differ() {
    for (std::size_t i = 0; i < std::size(option_table); ++i) {
        for (std::size_t j = i + 1; j < std::size(option_table); ++j) {
            if (std::string_view(option_table[i].text) == std::string_view(option_table[j].text)) {
                return false;
            }
        }
    }
    return true;
}
static_assert(all_texts_differ(), "a second row with the same text could never match");

// A failure found before any file is opened: the arguments are at fault, so
// the report shows the usage text.
struct argument_failure {
    const char* message;
};

// Which of descriptors 0, 1 and 2 were closed at the start.
using standard_streams = std::bitset<STDERR_FILENO + 1>;

// Descriptors 0, 1 and 2 are opened on /dev/null where they are closed, so
// that no file this run opens becomes standard output and receives its texts.
// False when one of them cannot be opened: then nothing can be run safely.
bool open_standard_streams(standard_streams& closed) {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            if (open("/dev/null", O_RDWR) != fd) {
                return false;
            }
            closed.set(static_cast<std::size_t>(fd));
        }
    }
    return true;
}

// One of them that was closed is no channel: /dev/null in its place would
// give an empty key, or take the progress nowhere.
bool was_closed(int fd, const standard_streams& closed) {
    return fd >= STDIN_FILENO && fd <= STDERR_FILENO && closed.test(static_cast<std::size_t>(fd));
}

const option& look_up_option(const char* text) {
    for (const option& row : option_table) {
        if (std::strcmp(text, row.text) == 0) {
            return row;
        }
    }
    throw argument_failure{cli::direction_failure};
}

// Set in the environment, it limits the run to one engine of the cipher.
constexpr char engine_variable[] = "FERNCRYPT_ENGINE";

// Empty when the run may go on: no limit, or one this processor can run;
// otherwise the refusal. An empty value sets no limit, as an unset one.
std::string limit_engine() {
    const char* name = std::getenv(engine_variable);
    if (name == nullptr || *name == '\0') {
        return {};
    }
    const std::string setting = std::string(engine_variable) + "=" + name + ": ";
    switch (aes_limit_engine(name)) {
    case aes_engine_limit::limited:
        return {};
    case aes_engine_limit::not_available:
        return setting + "this processor cannot run that AES engine!";
    case aes_engine_limit::unknown:
        break;
    }
    std::string names;
    for (const char* known : aes_engine_names) {
        names += names.empty() ? "" : known == std::string_view("table") ? " or " : ", ";
        names += known;
    }
    return setting + "no such AES engine; use " + names + "!";
}

// Where the key comes from, and where progress goes: the leading options
// --key-fd=N and --progress-fd=N, each at most once; -1 where not given.
struct channel {
    int key_fd = -1;
    int progress_fd = -1;
};

constexpr const char* key_fd_prefix = "--key-fd=";
constexpr const char* progress_fd_prefix = "--progress-fd=";

// Takes the leading descriptor options off the front of the arguments;
// returns the index of the first argument after them.
int take_channel(int argc, char* argv[], const standard_streams& closed, channel& taken) {
    int first = 1;
    for (; first < argc; ++first) {
        if (const int fd = cli::descriptor_option(argv[first], key_fd_prefix); fd != -1 && taken.key_fd == -1) {
            if (fd < 0 || was_closed(fd, closed)) {
                throw argument_failure{cli::key_read_failure};
            }
            taken.key_fd = fd;
        } else if (const int out = cli::descriptor_option(argv[first], progress_fd_prefix);
                   out != -1 && taken.progress_fd == -1) {
            // Progress is for a reader that asked for it: a descriptor that
            // cannot take it is refused before anything starts.
            const int flags = out < 0 ? -1 : fcntl(out, F_GETFL);
            if (flags == -1 || (flags & O_ACCMODE) == O_RDONLY || was_closed(out, closed)) {
                throw argument_failure{cli::progress_write_failure};
            }
            taken.progress_fd = out;
        } else {
            break;
        }
    }
    return first;
}

// "--key-fd=N" or "--progress-fd=N", N any decimal number: one place late,
// such an option would be taken for the key, a text anyone can read.
bool is_channel_option(const char* text) {
    for (const std::string_view prefix : {key_fd_prefix, progress_fd_prefix}) {
        const std::string_view argument(text);
        if (argument.starts_with(prefix) && argument.size() > prefix.size() &&
            argument.find_first_not_of("0123456789", prefix.size()) == std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// A key or progress descriptor open on the input or the output would make
// the file's own first bytes the key, or write lines over its blocks or
// after them (the end line too, whatever ends the run). Refused as a file
// that cannot be used, before any is opened or the key is read: by what the
// paths name now.
void refuse_channel_on_files(const channel& from, const char* input_path, const char* output_path) {
    for (const int fd : {from.key_fd, from.progress_fd}) {
        struct stat descriptor {};
        if (fd < 0 || fstat(fd, &descriptor) != 0) {
            continue;
        }
        const auto is_descriptor = [&descriptor](const char* path) {
            struct stat file {};
            return stat(path, &file) == 0 && file.st_dev == descriptor.st_dev && file.st_ino == descriptor.st_ino;
        };
        if (is_descriptor(output_path)) {
            throw argument_failure{cli::output_open_failure};
        }
        if (is_descriptor(input_path)) {
            throw argument_failure{cli::input_open_failure};
        }
    }
}

// On a channel like the window's, one socket for the key and the progress:
// the key may come now, as nothing else can take it from here.
void say_ready_for_key(const channel& from) {
    struct stat status {};
    if (from.key_fd < 0 || from.key_fd != from.progress_fd || fstat(from.key_fd, &status) != 0 ||
        !S_ISSOCK(status.st_mode)) {
        return;
    }
    const std::string line = std::string(cli::ready_line) + '\n';
    ssize_t written;
    do {
        written = write(from.key_fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
}

// A shorter key text is completed with zero bytes. Once copied, a key text
// from the arguments is overwritten where the kernel keeps them, so the
// process list (/proc/<pid>/cmdline) no longer shows it while the file is
// transformed; one from a descriptor was never there.
unsigned char* take_key(const option& run, char* key_text, int key_fd) {
    if (key_text != nullptr && is_channel_option(key_text)) {
        throw argument_failure{cli::key_read_failure};
    }
    const std::size_t key_bytes = run.bits / 8;
    auto* key = new unsigned char[key_bytes]();
    lock_in_memory(key, key_bytes);
    if (key_text != nullptr) {
        const std::size_t text_length = std::strlen(key_text);
        std::memcpy(key, key_text, std::min(text_length, key_bytes));
        wipe(key_text, text_length);
    } else if (!cli::read_key_text(key_fd, key, key_bytes)) {
        wipe(key, key_bytes);
        delete[] key;
        throw argument_failure{cli::key_read_failure};
    }
    return key;
}

} // namespace

int main(int argc, char* argv[]) {
    standard_streams closed;
    if (!open_standard_streams(closed)) {
        return 1;
    }
    // First of all: no core dump, and no other process of the same user
    // (ptrace, /proc/PID/mem, pidfd_getfd), may read the key or the file's
    // content from this process, nor take its descriptors.
    prctl(PR_SET_DUMPABLE, 0);
    try {
        if (argc < 2) {
            std::cout << usage_text;
            return 0;
        }
        if (std::strcmp(argv[1], "--help") == 0) {
            std::cout << usage_text;
            return 0;
        }
        const std::string refusal = limit_engine();
        // The banner is shown whatever the setting holds, and says what a
        // run would meet.
        if (std::strcmp(argv[1], "--version") == 0) {
            std::cout << version_text << "AES engine in use: "
                      << (refusal.empty() ? aes_engine_name() : "none; a run is refused with " + refusal) << '\n';
            return 0;
        }
        // Refused before anything is opened.
        if (!refusal.empty()) {
            std::cout << cli::error_prefix << refusal << std::endl;
            return 1;
        }
        channel from;
        const int first = take_channel(argc, argv, closed, from);
        const bool key_in_arguments = from.key_fd == -1;
        if (first == 1 && argc != 5) {
            throw argument_failure{cli::argument_count_failure};
        }
        // Every argument of the four but the key, which comes another way.
        if (argc - first != (key_in_arguments ? 4 : 3)) {
            throw argument_failure{key_in_arguments ? cli::argument_count_failure : cli::key_fd_argument_count_failure};
        }
        char* const* const rest = argv + first;
        const char* const input_path = rest[key_in_arguments ? 2 : 1];
        const char* const output_path = rest[key_in_arguments ? 3 : 2];

        const option& run = look_up_option(rest[0]);
        refuse_channel_on_files(from, input_path, output_path);
        say_ready_for_key(from);
        unsigned char* key = take_key(run, key_in_arguments ? rest[1] : nullptr, from.key_fd);
        if (from.progress_fd != -1) {
            from.progress_fd = cli::progress_descriptor(from.progress_fd);
        }
        // The run wipes the key once its schedule is built.
        const cli::run_result result =
            cli::run_files({run.dir, run.bits, key, input_path, output_path, from.progress_fd});
        delete[] key;
        return cli::report(result, usage_text, from.progress_fd);
    } catch (const argument_failure& failure) {
        std::cout << usage_text << std::endl << cli::error_prefix << failure.message << std::endl;
        return 1;
    }
}
