// SPDX-License-Identifier: MIT
// ferncrypt: encrypts or decrypts one file with AES, each 16-byte block on its
// own (electronic codebook), the last partial block zero-filled.
// Everything it says goes to standard output; it exits with status 0 or 1.
#include "aes.h"
#include "storage/File.h"
#include "support/Wipe.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <iterator>
#include <new>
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

constexpr std::size_t block_size = 16;

// Read, transformed and written as a whole. Large enough that the system
// calls cost little, small enough to stay in the processor's cache; 256 KiB
// measured fastest.
constexpr std::size_t chunk_size = 256 * 1024;
static_assert(chunk_size % block_size == 0, "only the last chunk may end in a partial block");
static_assert(chunk_size >= BFile::buffer_size, "a chunk goes straight to the file, past BFile's buffer");
// The kernel copies to and from the page cache half again as fast when the
// chunk starts on a page, where malloc's alignment of 16 would leave it.
constexpr std::align_val_t chunk_alignment{4096};

enum class direction { encrypt, decrypt };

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

// A failure found before any byte is read or written: the arguments are at
// fault, so the report shows the usage text.
struct argument_failure {
    const char* message;
};

// A failure while the files are transformed. The arguments were right, so the
// report shows no usage text; it ends the progress line when one is open.
struct transfer_failure {
    const char* message;
    bool progress_shown;
};

constexpr const char* read_failure = "Cannot Read Input File!";
constexpr const char* write_failure = "Cannot Write Output File!";

// Descriptors 0, 1 and 2 are opened on /dev/null where they are closed, so
// that no file this run opens becomes standard output and receives its texts.
// False when one of them cannot be opened: then nothing can be run safely.
bool open_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", O_RDWR) != fd) {
            return false;
        }
    }
    return true;
}

// The path of an output this run created, while it holds a partial result:
// a signal that ends the run removes it.
std::atomic<const char*> made_output{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free, "read in a signal handler");

// Ctrl-\ asks for a core dump, which this process never writes: it ends the
// run as Ctrl-C does.
constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

sigset_t ending_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : ending_signals) {
        sigaddset(&set, sig);
    }
    return set;
}

// Only async-signal-safe calls. The signal stays blocked until the handler
// returns, and then ends the process as it would have without the handler.
extern "C" void end_by_signal(int sig) {
    if (const char* path = made_output.load()) {
        unlink(path);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

// A signal that was ignored when the run started (nohup, a background job)
// stays ignored. A reader of the texts that went away must not end the run
// either: its writes then fail, and are not checked.
void handle_signals() {
    struct sigaction action {};
    action.sa_handler = end_by_signal;
    action.sa_mask = ending_signal_set();
    for (const int sig : ending_signals) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
            sigaction(sig, &action, nullptr);
        }
    }
    signal(SIGPIPE, SIG_IGN);
}

const option& look_up_option(const char* text) {
    for (const option& row : option_table) {
        if (std::strcmp(text, row.text) == 0) {
            return row;
        }
    }
    throw argument_failure{"Must Specify Direction: --encrypt --decrypt"};
}

// A shorter key text is completed with zero bytes. Once copied, the text is
// overwritten where the kernel keeps the arguments, so the process list
// (/proc/<pid>/cmdline) no longer shows it while the file is transformed.
void set_key(aes& cipher, const option& run, char* key_text) {
    const std::size_t key_bytes = run.bits / 8;
    const std::size_t text_length = std::strlen(key_text);
    auto* key_buffer = new unsigned char[key_bytes]();
    std::memcpy(key_buffer, key_text, std::min(text_length, key_bytes));
    wipe(key_text, text_length);
    cipher.key(key_buffer, run.bits, run.dir == direction::encrypt ? aes::for_encrypt : aes::for_decrypt);
    wipe(key_buffer, key_bytes);
    delete[] key_buffer;
}

// Blocks and texts in one file would leave it useless.
bool is_standard_output(const BFile& file) {
    struct stat out;
    struct stat file_stat;
    return fstat(STDOUT_FILENO, &out) == 0 && file.GetStat(&file_stat) == B_OK && out.st_dev == file_stat.st_dev &&
           out.st_ino == file_stat.st_ino;
}

// Never truncated: the output may be the input itself. The ending signals
// wait while the output is opened, so that a file this run creates is always
// known by the time one of them can remove it.
BFile* open_output(const char* path) {
    const sigset_t ending = ending_signal_set();
    sigset_t old;
    sigprocmask(SIG_BLOCK, &ending, &old);
    auto* output = new BFile(path, B_WRITE_ONLY | B_CREATE_FILE);
    if (output->Created()) {
        made_output = path;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return output;
}

// What main takes for the transform, in the order it takes it; null until
// taken.
struct resources {
    unsigned char* in_chunk = nullptr;
    unsigned char* out_chunk = nullptr;
    BFile* input = nullptr;
    BFile* output = nullptr;
};

// The one place that gives back what main took, whatever it got to: in the
// reverse order, the output closed and destroyed, then the input, then the
// chunks wiped (they held the file's content, plaintext on one side or the
// other) and released. Returns how closing the output went: closing writes
// out what it still holds back, and can fail.
status_t release(resources& held) {
    status_t closed = B_OK;
    if (held.output != nullptr) {
        closed = held.output->Unset();
        delete held.output;
    }
    if (held.input != nullptr) {
        held.input->Unset();
        delete held.input;
    }
    for (unsigned char* chunk : {held.out_chunk, held.in_chunk}) {
        if (chunk != nullptr) {
            wipe(chunk, chunk_size);
            ::operator delete[](chunk, chunk_alignment);
        }
    }
    held = {};
    return closed;
}

// Every chunk is read whole before its result is written, and the result
// covers the same offsets (up to the zero fill past the end of the input):
// the write can only overwrite bytes already read. With the output not
// truncated, this is what lets input and output be the same file. Reads and
// writes of whole chunks go straight to the files, so neither handle holds
// bytes back or reads ahead (see BFile). Returns the failure, or nullptr once
// all `size` bytes are transformed.
const char* transform_chunks(const aes& cipher, aes::run_operation operation, const resources& held,
                             std::uint64_t size) {
    std::uint64_t processed = 0;
    while (processed < size) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, size - processed));
        // Only the last chunk can end in a partial block.
        const std::size_t blocks = (count + block_size - 1) / block_size;
        std::memset(held.in_chunk + count, 0, blocks * block_size - count);
        if (held.input->Read(held.in_chunk, count) != static_cast<ssize_t>(count)) {
            return read_failure;
        }
        (cipher.*operation)(held.in_chunk, held.out_chunk, blocks);
        if (held.output->Write(held.out_chunk, blocks * block_size) != static_cast<ssize_t>(blocks * block_size)) {
            return write_failure;
        }
        processed += count;
    }
    return nullptr;
}

// The whole result's blocks are set aside before the first write, so that a
// full disk or quota stops the run while every file is still as it was: a
// sparse file in place needs blocks for its holes once they are written.
// Where the file system cannot set blocks aside, the run goes on as before.
bool has_room(BFile& output, std::uint64_t size) {
    const std::uint64_t length = (size + block_size - 1) / block_size * block_size;
    const status_t status = output.Reserve(static_cast<off_t>(length));
    return status != -ENOSPC && status != -EDQUOT;
}

// From the size query to the last write. Returns the failure, or nullptr;
// `started` tells whether the progress text was shown, which it is only once
// nothing stands in the way of the first write.
const char* transform_file(const aes& cipher, direction dir, const resources& held, bool& started) {
    started = false;
    // 64 bits, so that a file of 4 GiB or more is transformed whole.
    off_t size = 0;
    if (held.input->GetSize(&size) != B_OK) {
        // An input whose size cannot be had cannot be read either.
        return read_failure;
    }
    if (!has_room(*held.output, static_cast<std::uint64_t>(size))) {
        return write_failure;
    }
    const aes::run_operation operation = dir == direction::encrypt ? &aes::encrypt_blocks : &aes::decrypt_blocks;
    std::cout << (dir == direction::encrypt ? "Encrypting..." : "Decrypting...") << std::flush;
    started = true;
    return transform_chunks(cipher, operation, held, static_cast<std::uint64_t>(size));
}

} // namespace

int main(int argc, char* argv[]) {
    if (!open_standard_streams()) {
        return 1;
    }
    try {
        if (argc < 2) {
            std::cout << usage_text;
            return 0;
        }
        if (std::strcmp(argv[1], "--help") == 0) {
            std::cout << usage_text;
            return 0;
        }
        if (std::strcmp(argv[1], "--version") == 0) {
            std::cout << version_text << "AES engine in use: " << aes_engine_name() << '\n';
            return 0;
        }
        if (argc != 5) {
            throw argument_failure{"Must have 4 arguments!"};
        }

        aes cipher;
        const ScopedWipe cipher_wipe(&cipher, sizeof cipher);
        const option& run = look_up_option(argv[1]);
        // No core dump, and no other process of the same user, may read the
        // key or the file's content from this process's memory.
        prctl(PR_SET_DUMPABLE, 0);
        set_key(cipher, run, argv[2]);
        // What key setup worked with stays below this frame, and the C
        // library copied the key text through the vector registers.
        aes_clear_traces<16 * 1024>();
        handle_signals();

        // Taken in this order and given back in the reverse by release(),
        // before any failure is raised.
        resources held;
        held.in_chunk = new (chunk_alignment) unsigned char[chunk_size];
        held.out_chunk = new (chunk_alignment) unsigned char[chunk_size];
        held.input = new BFile(argv[3], B_READ_ONLY);
        if (held.input->InitCheck() != B_OK) {
            release(held);
            throw argument_failure{"Cannot Initialize Input File!"};
        }
        held.output = open_output(argv[4]);
        if (held.output->InitCheck() != B_OK || is_standard_output(*held.output)) {
            release(held);
            throw argument_failure{"Cannot Initialize Output File!"};
        }

        bool started = false;
        const char* failure = transform_file(cipher, run.dir, held, started);
        const bool created = held.output->Created();
        // Written out before the output is closed, so that a failure to write
        // what it still holds back is known while it is open.
        if (failure == nullptr && held.output->Flush() != B_OK) {
            failure = write_failure;
        }
        // A file that was there before keeps its size, and gets back the
        // blocks set aside for the part of the result never written.
        if (failure != nullptr && !created) {
            held.output->Unreserve();
        }
        if (release(held) != B_OK && failure == nullptr) {
            failure = write_failure;
        }
        if (failure != nullptr) {
            // A file this run made holds a partial result only; a file that
            // was there before (the input itself, in place) is never removed.
            if (created) {
                std::remove(argv[4]);
            }
            made_output = nullptr;
            throw transfer_failure{failure, started};
        }
        made_output = nullptr;
        std::cout << "Complete!" << std::endl;
        return 0;
    } catch (const argument_failure& failure) {
        std::cout << usage_text << std::endl << "ERROR: " << failure.message << std::endl;
        return 1;
    } catch (const transfer_failure& failure) {
        if (failure.progress_shown) {
            std::cout << '\n';
        }
        std::cout << "ERROR: " << failure.message << std::endl;
        return 1;
    }
}
