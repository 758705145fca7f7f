// SPDX-License-Identifier: MIT
#include "run_record.h"

#include "interrupted_run.h"
#include "siphash.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace record {

namespace {

constexpr std::size_t slot_size = 512;
constexpr std::size_t area_offset = 2 * slot_size;
constexpr std::size_t area_size = window_sectors * 8;
constexpr std::string_view magic = "FERNRUN1";
constexpr std::string_view suffix = ".run";
// A checksum against torn and stale writes, not a secret: its key is fixed.
constexpr siphash_key checksum_key{0x6b636f6c6e726566ULL, 0x6d75736b63656863ULL};

using slot = std::array<unsigned char, slot_size>;

// The header's words in their order on the disk.
struct header {
    std::uint64_t sequence = 0;
    run_facts facts;
    run_state state; // its digests stay in the area
    std::uint64_t area = 0;
    std::uint64_t area_checksum = 0;
};

class slot_writer {
public:
    explicit slot_writer(slot& bytes) : bytes_(bytes) {}
    void word(std::uint64_t value) {
        for (int i = 0; i < 8; ++i) {
            bytes_[at_++] = static_cast<unsigned char>(value >> (8 * i));
        }
    }
    void raw(const unsigned char* data, std::size_t count) {
        std::memcpy(bytes_.data() + at_, data, count);
        at_ += count;
    }
    std::size_t at() const { return at_; }

private:
    slot& bytes_;
    std::size_t at_ = 0;
};

class slot_reader {
public:
    explicit slot_reader(const slot& bytes) : bytes_(bytes) {}
    std::uint64_t word() {
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) {
            value |= std::uint64_t{bytes_[at_++]} << (8 * i);
        }
        return value;
    }
    void raw(unsigned char* data, std::size_t count) {
        std::memcpy(data, bytes_.data() + at_, count);
        at_ += count;
    }
    std::size_t at() const { return at_; }

private:
    const slot& bytes_;
    std::size_t at_ = 0;
};

slot encode(const header& h) {
    slot bytes{};
    slot_writer out(bytes);
    out.raw(reinterpret_cast<const unsigned char*>(magic.data()), magic.size());
    out.word(h.sequence);
    out.word(h.facts.file.device);
    out.word(h.facts.file.inode);
    out.word(static_cast<std::uint64_t>(h.facts.file.birth_seconds));
    out.word(h.facts.file.birth_nanoseconds);
    out.word(h.facts.original_size);
    out.word(h.facts.encrypting ? 0 : 1);
    out.word(h.facts.bits);
    out.raw(h.facts.salt.data(), h.facts.salt.size());
    out.word(h.facts.key_check);
    out.word(h.facts.first_digest);
    out.word(h.facts.last_digest);
    out.word(h.state.first);
    out.word(h.state.end);
    out.word(h.state.digests_of_transformed ? 1 : 0);
    out.word(h.state.digests.size());
    out.word(h.area);
    out.word(h.area_checksum);
    out.word(siphash(checksum_key, bytes.data(), out.at()));
    return bytes;
}

std::optional<header> decode(const slot& bytes) {
    if (std::memcmp(bytes.data(), magic.data(), magic.size()) != 0) {
        return std::nullopt;
    }
    slot_reader in(bytes);
    std::array<unsigned char, magic.size()> seen{};
    in.raw(seen.data(), seen.size());
    header h;
    h.sequence = in.word();
    h.facts.file.device = in.word();
    h.facts.file.inode = in.word();
    h.facts.file.birth_seconds = static_cast<std::int64_t>(in.word());
    h.facts.file.birth_nanoseconds = in.word();
    h.facts.original_size = in.word();
    h.facts.encrypting = in.word() == 0;
    h.facts.bits = static_cast<unsigned long>(in.word());
    in.raw(h.facts.salt.data(), h.facts.salt.size());
    h.facts.key_check = in.word();
    h.facts.first_digest = in.word();
    h.facts.last_digest = in.word();
    h.state.first = in.word();
    h.state.end = in.word();
    h.state.digests_of_transformed = in.word() == 1;
    const std::uint64_t digest_count = in.word();
    h.area = in.word();
    h.area_checksum = in.word();
    const std::size_t checked = in.at();
    if (in.word() != siphash(checksum_key, bytes.data(), checked) || h.sequence == 0 || h.area > 1 ||
        h.state.end < h.state.first || digest_count > window_sectors) {
        return std::nullopt;
    }
    h.state.digests.resize(digest_count);
    return h;
}

bool read_exactly(int fd, void* to, std::size_t count, off_t at) {
    auto* bytes = static_cast<unsigned char*>(to);
    while (count > 0) {
        const ssize_t got = pread(fd, bytes, count, at);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        bytes += got;
        count -= static_cast<std::size_t>(got);
        at += got;
    }
    return true;
}

int write_exactly(int fd, const void* from, std::size_t count, off_t at) {
    const auto* bytes = static_cast<const unsigned char*>(from);
    while (count > 0) {
        const ssize_t put = pwrite(fd, bytes, count, at);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return put < 0 ? errno : EIO;
        }
        bytes += put;
        count -= static_cast<std::size_t>(put);
        at += put;
    }
    return 0;
}

int sync_descriptor(int fd) {
    int result;
    do {
        result = fdatasync(fd);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

// A name made, or removed, in `folder` is on the disk once the folder is.
int sync_folder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int result;
    do {
        result = fsync(fd);
    } while (result != 0 && errno == EINTR);
    const int error = result == 0 ? 0 : errno;
    close(fd);
    return error;
}

// The words of a state's digests as they lie on the disk.
std::vector<unsigned char> area_bytes(const std::vector<std::uint64_t>& digests) {
    std::vector<unsigned char> bytes(digests.size() * 8);
    for (std::size_t i = 0; i < digests.size(); ++i) {
        for (int b = 0; b < 8; ++b) {
            bytes[i * 8 + static_cast<std::size_t>(b)] = static_cast<unsigned char>(digests[i] >> (8 * b));
        }
    }
    return bytes;
}

std::uint64_t digests_checksum(const std::vector<std::uint64_t>& digests) {
    const std::vector<unsigned char> bytes = area_bytes(digests);
    return siphash(checksum_key, bytes.data(), bytes.size());
}

// The window's digests that `h` names, read from its area; false when the
// area does not hold them whole.
bool read_digests(int fd, header& h) {
    std::vector<unsigned char> bytes(h.state.digests.size() * 8);
    if (!bytes.empty() &&
        !read_exactly(fd, bytes.data(), bytes.size(), static_cast<off_t>(area_offset + h.area * area_size))) {
        return false;
    }
    for (std::size_t i = 0; i < h.state.digests.size(); ++i) {
        std::uint64_t value = 0;
        for (int b = 0; b < 8; ++b) {
            value |= std::uint64_t{bytes[i * 8 + static_cast<std::size_t>(b)]} << (8 * b);
        }
        h.state.digests[i] = value;
    }
    return digests_checksum(h.state.digests) == h.area_checksum;
}

// The state in force: of the slots whose header and window are whole, the
// later one. nullopt when neither is.
std::optional<header> read_state(int fd) {
    std::optional<header> best;
    for (std::size_t s = 0; s < 2; ++s) {
        slot bytes{};
        if (!read_exactly(fd, bytes.data(), bytes.size(), static_cast<off_t>(s * slot_size))) {
            continue;
        }
        std::optional<header> h = decode(bytes);
        if (h && (!best || h->sequence > best->sequence) && read_digests(fd, *h)) {
            best = std::move(h);
        }
    }
    return best;
}

bool same_file(const file_identity& a, const file_identity& b) { return a.inode == b.inode && a.device == b.device; }

// The same inode born at another time is another file: the recorded one is
// gone. Where either birth time is unknown nothing tells them apart.
bool born_apart(const file_identity& a, const file_identity& b) {
    const bool known = a.birth_seconds != 0 && b.birth_seconds != 0;
    return known && (a.birth_seconds != b.birth_seconds || a.birth_nanoseconds != b.birth_nanoseconds);
}

std::string name_for(const file_identity& file) {
    return std::to_string(file.device) + "-" + std::to_string(file.inode) + std::string(suffix);
}

// Each folder of `path` made where missing, for its owner alone.
int make_folders(const std::string& path) {
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        if (mkdir(path.substr(0, at).c_str(), 0700) != 0 && errno != EEXIST) {
            return errno;
        }
    }
    return mkdir(path.c_str(), 0700) != 0 && errno != EEXIST ? errno : 0;
}

} // namespace

file_identity identity_from(const struct statx& status) {
    file_identity file;
    file.device = makedev(status.stx_dev_major, status.stx_dev_minor);
    file.inode = status.stx_ino;
    if ((status.stx_mask & STATX_BTIME) != 0) {
        file.birth_seconds = status.stx_btime.tv_sec;
        file.birth_nanoseconds = status.stx_btime.tv_nsec;
    }
    return file;
}

std::string run_record::folder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        return std::string(state) + "/fernlock/runs";
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        const passwd* entry = getpwuid(geteuid());
        home = entry != nullptr ? entry->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] != '/') {
        return {};
    }
    return std::string(home) + "/.local/state/fernlock/runs";
}

std::optional<run_record> run_record::find(const file_identity& file, bool& failed) {
    failed = false;
    const std::string where = folder();
    DIR* listing = where.empty() ? nullptr : opendir(where.c_str());
    if (listing == nullptr) {
        failed = !where.empty() && errno != ENOENT;
        return std::nullopt;
    }
    std::optional<run_record> found;
    while (const dirent* entry = readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (found || !name.ends_with(suffix)) {
            continue;
        }
        const std::string path = where + "/" + std::string(name);
        const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // Another run's record may go between the listing and the open.
            failed = failed || errno != ENOENT;
            continue;
        }
        std::optional<header> h = read_state(fd);
        if (!h && name == name_for(file)) {
            // Its first state never reached the disk whole, and the file
            // changes only once that has: the run that made it never began.
            close(fd);
            unlink(path.c_str());
            continue;
        }
        if (!h || !same_file(h->facts.file, file)) {
            close(fd);
            continue;
        }
        if (born_apart(h->facts.file, file)) {
            close(fd);
            unlink(path.c_str());
            continue;
        }
        found.emplace(run_record(fd, path, h->facts, h->state, h->sequence, static_cast<int>(h->area)));
    }
    closedir(listing);
    return found;
}

std::optional<run_record> run_record::create(const run_facts& facts, const run_state& state, int& error) {
    const std::string where = folder();
    if (where.empty()) {
        error = ENOENT;
        return std::nullopt;
    }
    if ((error = make_folders(where)) != 0) {
        return std::nullopt;
    }
    const std::string path = where + "/" + name_for(facts.file);
    // A record left there by this very file was found, and refused, first:
    // one in the way now belongs to a file of the same name that is gone.
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = errno;
        return std::nullopt;
    }
    run_record made(fd, path, facts, run_state{}, 0, 1);
    if ((error = made.write(state)) != 0 || (error = sync_folder(where)) != 0) {
        made.remove();
        return std::nullopt;
    }
    return made;
}

run_record::run_record(int fd, std::string path, run_facts facts, run_state state, std::uint64_t sequence, int area)
    : fd_(fd), path_(std::move(path)), facts_(facts), state_(std::move(state)), sequence_(sequence), area_(area) {}

run_record::run_record(run_record&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), facts_(other.facts_), state_(std::move(other.state_)),
      sequence_(other.sequence_), area_(other.area_) {
    other.fd_ = -1;
}

run_record& run_record::operator=(run_record&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        facts_ = other.facts_;
        state_ = std::move(other.state_);
        sequence_ = other.sequence_;
        area_ = other.area_;
        other.fd_ = -1;
    }
    return *this;
}

run_record::~run_record() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

int run_record::write(const run_state& state) {
    if (state.digests.size() > window_sectors) {
        return EINVAL;
    }
    header h;
    h.sequence = sequence_ + 1;
    h.facts = facts_;
    h.state = state;
    h.area = static_cast<std::uint64_t>(1 - area_);
    h.area_checksum = digests_checksum(state.digests);
    const std::vector<unsigned char> digests = area_bytes(state.digests);
    const slot bytes = encode(h);
    int error = digests.empty() ? 0
                                : write_exactly(fd_, digests.data(), digests.size(),
                                                static_cast<off_t>(area_offset + h.area * area_size));
    if (error == 0) {
        error = write_exactly(fd_, bytes.data(), bytes.size(), static_cast<off_t>((h.sequence % 2) * slot_size));
    }
    if (error == 0) {
        error = sync_descriptor(fd_);
    }
    if (error == 0) {
        sequence_ = h.sequence;
        area_ = static_cast<int>(h.area);
        state_ = state;
    }
    return error;
}

int run_record::remove() {
    if (unlink(path_.c_str()) != 0) {
        return errno;
    }
    const std::size_t slash = path_.rfind('/');
    return sync_folder(path_.substr(0, slash));
}

std::optional<interrupted_run> find_interrupted_run(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    struct statx status {};
    const bool known = statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &status) == 0;
    close(fd);
    bool failed = false;
    const std::optional<run_record> found = known ? run_record::find(identity_from(status), failed) : std::nullopt;
    if (!found) {
        return std::nullopt;
    }
    return interrupted_run{found->facts().encrypting, found->facts().bits, found->path()};
}

} // namespace record
