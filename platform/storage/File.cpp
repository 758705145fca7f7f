// SPDX-License-Identifier: MIT
#include "storage/File.h"

#include "support/Wipe.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Reads with `read_some(at, done)` until `size` bytes or the end of the
// file. A failure after some bytes is a failure all the same: what came
// before it would look like the end of the file.
template <typename ReadSome>
ssize_t read_whole(unsigned char* to, std::size_t size, ReadSome read_some)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = read_some(to + done, done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -errno;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

// What Fernlock writes, plaintext or ciphertext, is as secret as the key.
constexpr mode_t new_file_mode = 0600;

// O_NONBLOCK keeps the open itself from waiting, for a FIFO without a writer
// for instance; it is cleared again once the file is known to be regular.
int posix_flags(std::uint32_t openMode)
{
    int flags = (openMode & B_WRITE_ONLY) != 0 ? O_WRONLY : O_RDONLY;
    if ((openMode & B_ERASE_FILE) != 0) {
        flags |= O_TRUNC;
    }
    if ((openMode & B_OPEN_AT_END) != 0) {
        flags |= O_APPEND;
    }
    return flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
}

// What the path names, links followed, is looked at before it is opened:
// opening some devices has effects of its own (a watchdog starts counting).
// B_OK for a regular file or nothing there yet.
status_t check_path(const char* path)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        return errno == ENOENT ? B_OK : -errno;
    }
    return S_ISREG(st.st_mode) ? B_OK : B_BAD_VALUE;
}

// Where a chain of symbolic links at `path` ends when its last target is
// missing: the path that creates that target. Empty for anything else.
std::string dangling_target(const char* path)
{
    std::string at = path;
    // The system's own limit on links followed in one lookup.
    constexpr int max_links = 40;
    for (int links = 0; links <= max_links; ++links) {
        struct stat st;
        if (lstat(at.c_str(), &st) != 0) {
            return errno == ENOENT && links > 0 ? at : std::string();
        }
        if (!S_ISLNK(st.st_mode)) {
            return {};
        }
        char target[PATH_MAX];
        const ssize_t length = readlink(at.c_str(), target, sizeof target);
        if (length <= 0 || static_cast<std::size_t>(length) == sizeof target) {
            return {};
        }
        const std::string next(target, static_cast<std::size_t>(length));
        const std::size_t slash = at.rfind('/');
        at = next.front() == '/' || slash == std::string::npos ? next : at.substr(0, slash + 1) + next;
    }
    return {};
}

// Tries the file as it is before creating it exclusively, so that `created`
// is only set for a file this call made; `made_path` is the path it was made
// by.
// Whether `fd` is a file of another user's in a folder that everyone may
// write to and whose sticky bit keeps its files their owners': another user
// may have put it there, under a name that this user's program is about to
// write to. The kernel refuses a creating open of it (protected_regular); an
// open of an existing file for writing must refuse it too.
bool planted(int fd)
{
    struct stat file;
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (fstat(fd, &file) != 0 || file.st_uid == geteuid() || length <= 0) {
        return false;
    }
    target[length] = '\0';
    std::string folder(target);
    folder.erase(folder.rfind('/') == 0 ? 1 : folder.rfind('/'));
    struct stat holder;
    return stat(folder.c_str(), &holder) == 0 && (holder.st_mode & S_ISVTX) != 0 && (holder.st_mode & S_IWOTH) != 0 &&
           holder.st_uid != file.st_uid;
}

int open_file(const char* path, int flags, bool create, bool& created, std::string& made_path)
{
    created = false;
    const int fd = open(path, flags);
    if (fd >= 0 && create && planted(fd)) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    if (fd >= 0 || errno != ENOENT || !create) {
        return fd;
    }
    int made = open(path, flags | O_CREAT | O_EXCL, new_file_mode);
    std::string made_by = path;
    if (made < 0 && errno == EEXIST) {
        // O_EXCL never follows a link: a dangling one is followed by hand.
        made_by = dangling_target(path);
        made = made_by.empty() ? -1 : open(made_by.c_str(), flags | O_CREAT | O_EXCL, new_file_mode);
        if (made_by.empty()) {
            errno = EEXIST;
        }
    }
    if (made >= 0 || errno != EEXIST) {
        created = made >= 0;
        made_path = created ? made_by : std::string();
        return made;
    }
    // Someone else made it meanwhile: open it as plain O_CREAT would, but not
    // as ours.
    return open(path, flags | O_CREAT, new_file_mode);
}

status_t check_regular(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return -errno;
    }
    if (!S_ISREG(st.st_mode)) {
        return B_BAD_VALUE;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return -errno;
    }
    return B_OK;
}

// The size stays: only blocks go.
status_t punch(int fd, off_t offset, off_t length)
{
    if (length <= 0) {
        return B_OK;
    }
    int result;
    do {
        result = fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? B_OK : -errno;
}

// Where the first data (SEEK_DATA) or hole (SEEK_HOLE) at or after `at`
// begins, `end` when it lies there or later, or a negative status. ENXIO
// says there is none before the end of the file.
off_t seek_next(int fd, off_t at, int whence, off_t end)
{
    const off_t found = lseek(fd, at, whence);
    if (found < 0) {
        return errno == ENXIO ? end : -errno;
    }
    return std::min(found, end);
}

bool all_zeros(const unsigned char* bytes, std::size_t count)
{
    return count == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, count - 1) == 0);
}

// Punches the blocks of `grain` bytes from `from` to `to` that `reader`
// reads as zeros, each stretch of them in one call.
status_t punch_read_zeros(int fd, int reader, off_t from, off_t to, std::size_t grain, unsigned char* buffer,
                          std::size_t size)
{
    off_t zeros_from = -1; // where the stretch of zeros read so far begins
    off_t at = from;
    while (at < to) {
        const ssize_t got = pread(reader, buffer, static_cast<std::size_t>(std::min<off_t>(size, to - at)), at);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -errno;
        }
        if (got == 0) {
            break;
        }
        for (std::size_t done = 0; done < static_cast<std::size_t>(got); done += grain) {
            const std::size_t count = std::min(grain, static_cast<std::size_t>(got) - done);
            const off_t block = at + static_cast<off_t>(done);
            if (all_zeros(buffer + done, count)) {
                zeros_from = zeros_from < 0 ? block : zeros_from;
                continue;
            }
            if (zeros_from >= 0) {
                if (const status_t status = punch(fd, zeros_from, block - zeros_from); status != B_OK) {
                    return status;
                }
            }
            zeros_from = -1;
        }
        at += got;
    }
    return zeros_from >= 0 ? punch(fd, zeros_from, at - zeros_from) : B_OK;
}

} // namespace

BFile::BFile(const char* path, std::uint32_t openMode) : fWriting((openMode & B_WRITE_ONLY) != 0)
{
    const status_t looked = check_path(path);
    if (looked != B_OK) {
        SetTo(-1, looked);
        return;
    }
    // The path may have changed since it was looked at: the open descriptor
    // is checked again.
    int fd = open_file(path, posix_flags(openMode), (openMode & B_CREATE_FILE) != 0, fCreated, fCreatedPath);
    const status_t status = fd >= 0 ? check_regular(fd) : -errno;
    struct stat st;
    if (fCreated && fstat(fd, &st) == 0) {
        fCreatedDevice = st.st_dev;
        fCreatedNode = st.st_ino;
    }
    if (status != B_OK && fd >= 0) {
        // Made and not usable: nothing else would know to remove it.
        if (fCreated) {
            RemoveCreated();
        }
        close(fd);
        fd = -1;
    }
    SetTo(fd, status);
    if (fd >= 0) {
        fBuffer = std::make_unique_for_overwrite<unsigned char[]>(buffer_size);
        fWriteLimit = fWriting ? buffer_size : 0;
    }
}

BFile::~BFile() { BFile::Unset(); }

status_t BFile::Reserve(off_t length)
{
    if (InitCheck() != B_OK) {
        return InitCheck();
    }
    if (!fWriting) {
        return -EBADF;
    }
    if (length <= 0) {
        return B_OK;
    }
    struct stat before;
    if (fstat(Descriptor(), &before) != 0) {
        return -errno;
    }
    // The holes about to be filled: given back at once if the file system
    // runs out of room partway, or later by whoever undoes the run.
    std::vector<file_extent> holes;
    GetHoles(holes);
    std::erase_if(holes, [&](const file_extent& hole) { return hole.offset >= length; });
    if (!holes.empty()) {
        holes.back().length = std::min(holes.back().length, length - holes.back().offset);
    }
    int result;
    do {
        result = fallocate(Descriptor(), FALLOC_FL_KEEP_SIZE, 0, length);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        fReservedHoles.insert(fReservedHoles.end(), holes.begin(), holes.end());
        return B_OK;
    }
    const status_t refused = -errno;
    if (refused != -EOPNOTSUPP) {
        // The holes hold nothing but zeros still, and the blocks past the end
        // go as Unreserve() gives them back.
        PunchZeros(holes, before.st_size);
        int cut;
        do {
            cut = ftruncate(Descriptor(), before.st_size);
        } while (cut != 0 && errno == EINTR);
        const timespec times[2] = {before.st_atim, before.st_mtim};
        futimens(Descriptor(), times);
    }
    return refused;
}

status_t BFile::GetHoles(std::vector<file_extent>& holes) const
{
    holes.clear();
    if (InitCheck() != B_OK) {
        return InitCheck();
    }
    struct stat st;
    if (fstat(Descriptor(), &st) != 0) {
        return -errno;
    }
    // Seeking moves the descriptor's position, which Read() and Write() go on from.
    const off_t position = lseek(Descriptor(), 0, SEEK_CUR);
    status_t status = B_OK;
    for (off_t at = 0; at < st.st_size;) {
        const off_t hole = seek_next(Descriptor(), at, SEEK_HOLE, st.st_size);
        const off_t data = hole < 0 ? hole : seek_next(Descriptor(), hole, SEEK_DATA, st.st_size);
        if (data < 0) {
            status = static_cast<status_t>(data);
            break;
        }
        if (data > hole) {
            holes.push_back({hole, data - hole});
        }
        if (data <= at) {
            break;
        }
        at = data;
    }
    lseek(Descriptor(), position, SEEK_SET);
    if (status != B_OK) {
        holes.clear();
    }
    return status;
}

status_t BFile::PunchHoles(const std::vector<file_extent>& holes)
{
    if (InitCheck() != B_OK) {
        return InitCheck();
    }
    if (!fWriting) {
        return -EBADF;
    }
    if (holes.empty()) {
        return B_OK;
    }
    struct stat st;
    if (fstat(Descriptor(), &st) != 0) {
        return -errno;
    }
    const status_t punched = PunchZeros(holes, st.st_size);
    // Punching counts as a change, and the looks as reads.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    const status_t timed = futimens(Descriptor(), times) == 0 ? B_OK : -errno;
    return punched != B_OK ? punched : timed;
}

status_t BFile::PunchZeros(const std::vector<file_extent>& holes, off_t size)
{
    const int fd = Descriptor();
    const off_t position = lseek(fd, 0, SEEK_CUR);
    struct stat st;
    const std::size_t grain =
        fstat(fd, &st) == 0 ? std::clamp<std::size_t>(static_cast<std::size_t>(st.st_blksize), 512, buffer_size) : 512;
    // This descriptor only writes: the looks go through one of their own,
    // opened at the first stretch that needs one.
    int reader = -1;
    status_t opened = B_NO_INIT;
    std::unique_ptr<unsigned char[]> buffer;
    status_t status = B_OK;
    for (const file_extent& hole : holes) {
        const off_t end = std::min(hole.offset + hole.length, size);
        for (off_t at = std::max<off_t>(hole.offset, 0); at < end && status == B_OK;) {
            // What seeks as a hole reads as zeros without a look: a hole still,
            // or blocks set aside and never written.
            const off_t data = seek_next(fd, at, SEEK_DATA, end);
            status = data < 0 ? static_cast<status_t>(data) : punch(fd, at, data - at);
            if (status != B_OK || data >= end) {
                break;
            }
            off_t next = seek_next(fd, data, SEEK_HOLE, end);
            if (next < 0) {
                status = static_cast<status_t>(next);
                break;
            }
            next = next > data ? next : end;
            if (opened == B_NO_INIT) {
                reader = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
                opened = reader >= 0 ? B_OK : -errno;
                buffer = std::make_unique_for_overwrite<unsigned char[]>(buffer_size);
            }
            status =
                opened != B_OK ? opened : punch_read_zeros(fd, reader, data, next, grain, buffer.get(), buffer_size);
            at = next;
        }
        if (status != B_OK) {
            break;
        }
    }
    if (reader >= 0) {
        close(reader);
    }
    // What was looked at may be the file's content.
    if (buffer != nullptr) {
        wipe(buffer.get(), buffer_size);
    }
    lseek(fd, position, SEEK_SET);
    return status;
}

status_t BFile::Unreserve()
{
    if (InitCheck() != B_OK) {
        return InitCheck();
    }
    if (!fWriting) {
        return -EBADF;
    }
    struct stat st;
    if (fstat(Descriptor(), &st) != 0) {
        return -errno;
    }
    // Cutting a file to the size it has frees whatever lies past its end; it
    // also counts as a change, so the times it had are put back.
    int result;
    do {
        result = ftruncate(Descriptor(), st.st_size);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        return -errno;
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    return futimens(Descriptor(), times) == 0 ? B_OK : -errno;
}

ssize_t BFile::ReadAt(off_t position, void* buffer, std::size_t size) const
{
    if (InitCheck() != B_OK) {
        return InitCheck();
    }
    return read_whole(static_cast<unsigned char*>(buffer), size, [&](unsigned char* to, std::size_t done) {
        return pread(Descriptor(), to, size - done, position + static_cast<off_t>(done));
    });
}

ssize_t BFile::WriteAt(off_t position, const void* buffer, std::size_t size)
{
    if (InitCheck() != B_OK) {
        return InitCheck();
    }
    if (!fWriting) {
        return -EBADF;
    }
    const auto* from = static_cast<const unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t written = pwrite(Descriptor(), from + done, size - done, position + static_cast<off_t>(done));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            const status_t status = written < 0 ? -errno : B_ERROR;
            return done > 0 ? static_cast<ssize_t>(done) : status;
        }
        done += static_cast<std::size_t>(written);
    }
    return static_cast<ssize_t>(done);
}

status_t BFile::SyncData()
{
    if (InitCheck() != B_OK) {
        return InitCheck();
    }
    const status_t flushed = Flush();
    if (flushed != B_OK) {
        return flushed;
    }
    int result;
    do {
        result = fdatasync(Descriptor());
    } while (result != 0 && errno == EINTR);
    return result == 0 ? B_OK : -errno;
}

void BFile::StartWriteBack(off_t position, std::size_t size)
{
    if (InitCheck() == B_OK && fWriting) {
        sync_file_range(Descriptor(), position, static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
    }
}

status_t BFile::SetSize(off_t size)
{
    if (InitCheck() != B_OK) {
        return InitCheck();
    }
    if (!fWriting) {
        return -EBADF;
    }
    int result;
    do {
        result = ftruncate(Descriptor(), size);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? B_OK : -errno;
}

status_t BFile::Lock() { return TakeLock(LOCK_EX); }

status_t BFile::LockShared() { return TakeLock(LOCK_SH); }

status_t BFile::TakeLock(int kind)
{
    if (InitCheck() != B_OK) {
        return InitCheck();
    }
    int result;
    do {
        result = flock(Descriptor(), kind | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? B_OK : -errno;
}

status_t BFile::RemoveCreated()
{
    if (!fCreated) {
        return B_BAD_VALUE;
    }
    struct stat named;
    if (lstat(fCreatedPath.c_str(), &named) != 0) {
        return -errno;
    }
    if (named.st_dev != fCreatedDevice || named.st_ino != fCreatedNode) {
        return B_BAD_VALUE;
    }
    if (unlink(fCreatedPath.c_str()) != 0) {
        return -errno;
    }
    fCreated = false;
    return B_OK;
}

status_t BFile::Flush()
{
    if (!fWriting || fWriteStatus != B_OK) {
        return fWriteStatus;
    }
    const status_t status = WriteDirect(fBuffer.get(), fHeld);
    fHeld = 0;
    return status;
}

status_t BFile::Unset()
{
    const status_t flushed = Flush();
    const status_t closed = BNode::Unset();
    // The buffer held the file's content, plaintext on one side or the other.
    if (fBuffer != nullptr) {
        wipe(fBuffer.get(), buffer_size);
    }
    fStart = fEnd = 0;
    fWriteLimit = 0;
    return flushed != B_OK ? flushed : closed;
}

ssize_t BFile::ReadThrough(void* buffer, std::size_t size)
{
    if (InitCheck() != B_OK) {
        return InitCheck();
    }
    if (fWriting) {
        return -EBADF;
    }
    auto* to = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        if (fStart == fEnd && size - done >= buffer_size) {
            // As much as the buffer holds or more: straight from the file, no copy.
            const ssize_t got = ReadDirect(to + done, size - done);
            if (got <= 0) {
                return done > 0 || got == 0 ? static_cast<ssize_t>(done) : got;
            }
            done += static_cast<std::size_t>(got);
            continue;
        }
        if (fStart == fEnd) {
            const ssize_t filled = Fill();
            if (filled <= 0) {
                return done > 0 || filled == 0 ? static_cast<ssize_t>(done) : filled;
            }
        }
        const std::size_t count = std::min(size - done, fEnd - fStart);
        std::memcpy(to + done, fBuffer.get() + fStart, count);
        fStart += count;
        done += count;
    }
    return static_cast<ssize_t>(done);
}

ssize_t BFile::WriteThrough(const void* buffer, std::size_t size)
{
    if (InitCheck() != B_OK) {
        return InitCheck();
    }
    if (!fWriting) {
        return -EBADF;
    }
    if (fWriteStatus != B_OK) {
        return fWriteStatus;
    }
    const auto* from = static_cast<const unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        if (fHeld == 0 && size - done >= buffer_size) {
            // As much as the buffer holds or more: straight to the file, no copy.
            const status_t status = WriteDirect(from + done, size - done);
            if (status != B_OK) {
                return status;
            }
            break;
        }
        if (fHeld == buffer_size) {
            const status_t status = Flush();
            if (status != B_OK) {
                return status;
            }
        }
        const std::size_t count = std::min(size - done, buffer_size - fHeld);
        std::memcpy(fBuffer.get() + fHeld, from + done, count);
        fHeld += count;
        done += count;
    }
    return static_cast<ssize_t>(size);
}

// Reads until `size` bytes or the end of the file; one call unless the
// system delivers fewer. The count, or a negative status on a failure.
ssize_t BFile::ReadDirect(unsigned char* to, std::size_t size)
{
    return read_whole(to, size,
                      [&](unsigned char* at, std::size_t done) { return read(Descriptor(), at, size - done); });
}

// Writes all `size` bytes, for a large Write() and for Flush(); a failure
// sticks.
status_t BFile::WriteDirect(const unsigned char* from, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t written = write(Descriptor(), from + done, size - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            fWriteStatus = written < 0 ? -errno : B_ERROR;
            // Only the slow path reports, so every later Write() takes it.
            fWriteLimit = 0;
            return fWriteStatus;
        }
        done += static_cast<std::size_t>(written);
    }
    return B_OK;
}

// One system call per buffer, from the handle's own position onwards.
ssize_t BFile::Fill()
{
    ssize_t got;
    do {
        got = read(Descriptor(), fBuffer.get(), buffer_size);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return -errno;
    }
    fStart = 0;
    fEnd = static_cast<std::size_t>(got);
    return got;
}
