// SPDX-License-Identifier: MIT
// A FUSE file system over a backing folder, the "disk", that keeps every
// regular file's unsynced data apart until the file is synced, and can cut
// the power: what was not synced is then lost, kept or torn at page
// boundaries, and the handles of before the cut fail from then on.
//
//   powercut_fs DISK MOUNTPOINT
//
// It runs in the foreground and takes its orders on standard input, one a line:
//   cut SEED drop|keep|random
// Standard output gets "ready" once the mount serves, then one line for each
// order once it is carried out:
//   cut seed=SEED policy=POLICY files=F pages_applied=A pages_lost=L sizes_applied=S sizes_lost=T
// or "error TEXT". The end of standard input unmounts the file system, even
// while files in it are open, and ends the program. It exits with 77 when no
// FUSE mount can be made here.
//
// Only data is held back: writes, truncations and fallocate's size changes.
// Names, modes, owners and times (create, mkdir, unlink, rename, link, chmod,
// chown, utimens) reach the disk at once and are durable at once, so what a
// cut tests is the order of a program's data against its syncs.
#define FUSE_USE_VERSION 312
#include <fuse.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A disk tears a write at its pages: each one lands whole or not at all.
constexpr off_t page_size = 4096;
using Page = std::array<char, page_size>;

struct Key {
    dev_t dev;
    ino_t ino;
    auto operator<=>(const Key&) const = default;
};

Key key_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// A regular file's changes since its last sync. Readers see `size` bytes:
// the pages held here, else the disk's bytes below `low`, else zeros.
struct Pending {
    int fd = -1;                 // the disk's file, read and write; held, it keeps the inode number from reuse
    std::uint64_t order = 0;     // the how-manieth file changed since the last cut: the random draws go by it
    off_t disk_size = 0;         // the size on the disk
    off_t low = 0;               // the least size since the last sync: the disk's bytes from here on are cut off
    off_t size = 0;              // the size readers see; never below `low`
    std::map<off_t, Page> pages; // by page number, each whole as readers see it, zeros past `size`

    bool size_changed() const { return low != disk_size || size != disk_size; }
};

// An open file or folder, and the boot it was opened in.
struct Handle {
    int fd = -1;
    DIR* dir = nullptr;
    Key key{};
    int flags = 0;
    std::uint64_t boot = 0;
};

struct Tally {
    std::uint64_t files = 0;
    std::uint64_t pages_applied = 0;
    std::uint64_t pages_lost = 0;
    std::uint64_t sizes_applied = 0;
    std::uint64_t sizes_lost = 0;
};

// One lock over everything: an operation and a cut never interleave, so a
// cut falls between two operations, never inside one.
std::mutex lock;
int disk = -1;
std::uint64_t boot = 0;
std::uint64_t changed_files = 0;
std::map<Key, Pending> pending;
std::map<Key, int> open_count;
// By the number the kernel holds; those still open when the mount goes are
// closed at the end.
std::map<std::uint64_t, Handle> handles;
std::uint64_t next_handle = 1;

std::uint64_t add_handle(const Handle& handle) {
    handles.emplace(next_handle, handle);
    return next_handle++;
}

const char* relative(const char* path) { return path[1] == '\0' ? "." : path + 1; }

Handle& handle_of(const fuse_file_info* fi) { return handles.at(fi->fh); }

// A handle from before the last cut belongs to a process whose machine went
// off: whatever it asks fails. The kernel sends fstat, fchmod, fchown and
// futimens by path, without the handle, so these cannot fail.
bool stale(const Handle& handle) { return handle.boot != boot; }

int handle_fd(const Handle& handle) { return handle.dir != nullptr ? dirfd(handle.dir) : handle.fd; }

Pending* find_pending(const Key& key) {
    const auto found = pending.find(key);
    return found == pending.end() ? nullptr : &found->second;
}

// The file's changes since its last sync, begun on its first change; `fd`
// is open on it for reading and writing. Null with errno set on failure.
Pending* pending_for(const Key& key, int fd) {
    if (Pending* existing = find_pending(key)) {
        return existing;
    }
    Pending fresh;
    fresh.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    struct stat st;
    if (fresh.fd < 0) {
        return nullptr;
    }
    if (fstat(fresh.fd, &st) != 0) {
        const int error = errno;
        close(fresh.fd);
        errno = error;
        return nullptr;
    }
    fresh.order = changed_files++;
    fresh.disk_size = fresh.low = fresh.size = st.st_size;
    return &pending.emplace(key, std::move(fresh)).first->second;
}

void drop_pending(const Key& key) {
    if (Pending* file = find_pending(key)) {
        close(file->fd);
        pending.erase(key);
    }
}

// A file no longer in any folder and no longer open can never be read
// again: its unsynced changes go.
void forget_if_gone(const Key& key) {
    Pending* file = find_pending(key);
    struct stat st;
    if (file != nullptr && !open_count.contains(key) && fstat(file->fd, &st) == 0 && st.st_nlink == 0) {
        drop_pending(key);
    }
}

// Reads the disk's bytes, zeros past its end.
int read_disk(int fd, char* to, off_t offset, off_t size) {
    off_t done = 0;
    while (done < size) {
        const ssize_t got = pread(fd, to + done, static_cast<std::size_t>(size - done), offset + done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -errno;
        }
        if (got == 0) {
            std::memset(to + done, 0, static_cast<std::size_t>(size - done));
            break;
        }
        done += got;
    }
    return 0;
}

int write_disk(int fd, const char* from, off_t offset, off_t size) {
    off_t done = 0;
    while (done < size) {
        const ssize_t put = pwrite(fd, from + done, static_cast<std::size_t>(size - done), offset + done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return put < 0 ? -errno : -EIO;
        }
        done += put;
    }
    return 0;
}

// Reads [offset, offset + size) of the file as its readers see it; the range
// lies below file.size.
int read_pending(const Pending& file, char* to, off_t offset, off_t size) {
    const off_t end = offset + size;
    for (off_t at = offset; at < end;) {
        const off_t number = at / page_size;
        const auto page = file.pages.lower_bound(number);
        if (page != file.pages.end() && page->first == number) {
            const off_t part = std::min(end, (number + 1) * page_size) - at;
            std::memcpy(to + (at - offset), page->second.data() + (at - number * page_size),
                        static_cast<std::size_t>(part));
            at += part;
            continue;
        }
        // A run of pages held nowhere here: the disk's bytes below `low`, zeros above.
        const off_t run_end = page == file.pages.end() ? end : std::min(end, page->first * page_size);
        const off_t from_disk = std::clamp(file.low - at, off_t{0}, run_end - at);
        if (const int error = read_disk(file.fd, to + (at - offset), at, from_disk); error != 0) {
            return error;
        }
        std::memset(to + (at - offset) + from_disk, 0, static_cast<std::size_t>(run_end - at - from_disk));
        at = run_end;
    }
    return 0;
}

int write_pending(Pending& file, const char* from, off_t offset, off_t size) {
    const off_t end = offset + size;
    for (off_t at = offset; at < end;) {
        const off_t number = at / page_size;
        const off_t start = number * page_size;
        auto [page, fresh] = file.pages.try_emplace(number);
        if (fresh) {
            page->second.fill(0);
            const off_t from_disk = std::clamp(file.low - start, off_t{0}, page_size);
            if (const int error = read_disk(file.fd, page->second.data(), start, from_disk); error != 0) {
                file.pages.erase(page);
                return error;
            }
        }
        const off_t part = std::min(end, start + page_size) - at;
        std::memcpy(page->second.data() + (at - start), from + (at - offset), static_cast<std::size_t>(part));
        at += part;
    }
    file.size = std::max(file.size, end);
    return 0;
}

void resize_pending(Pending& file, off_t size) {
    if (size < file.size) {
        // Pages wholly past the new end go; the one it cuts keeps zeros past it.
        file.pages.erase(file.pages.lower_bound((size + page_size - 1) / page_size), file.pages.end());
        if (size % page_size != 0) {
            if (const auto cut = file.pages.find(size / page_size); cut != file.pages.end()) {
                std::fill(cut->second.begin() + size % page_size, cut->second.end(), '\0');
            }
        }
        file.low = std::min(file.low, size);
    }
    file.size = size;
}

// A data change makes the file's change time and modification time now, on
// the disk at once as other metadata.
void touch(int fd) {
    const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    futimens(fd, times);
}

// Puts on the disk the file's size change, when `take()` says so, then each
// page for which it says so, in the order of the pages.
template <typename Take>
int apply(Pending& file, Take&& take, Tally& tally) {
    off_t durable = file.disk_size;
    if (file.size_changed()) {
        if (take()) {
            if ((file.low < file.disk_size && ftruncate(file.fd, file.low) != 0) ||
                ftruncate(file.fd, file.size) != 0) {
                return -errno;
            }
            durable = file.size;
            ++tally.sizes_applied;
        } else {
            ++tally.sizes_lost;
        }
    }
    for (const auto& [number, page] : file.pages) {
        // Bytes past the size the disk ended with are not part of the file.
        const off_t part = std::clamp(durable - number * page_size, off_t{0}, page_size);
        if (take() && part > 0) {
            if (const int error = write_disk(file.fd, page.data(), number * page_size, part); error != 0) {
                return error;
            }
            ++tally.pages_applied;
        } else {
            ++tally.pages_lost;
        }
    }
    ++tally.files;
    return 0;
}

int sync_file(const Key& key) {
    Pending* file = find_pending(key);
    if (file == nullptr) {
        return 0;
    }
    Tally ignored;
    if (const int error = apply(
            *file, [] { return true; }, ignored);
        error != 0) {
        struct stat st;
        if (fstat(file->fd, &st) == 0) {
            file->disk_size = st.st_size;
        }
        return error;
    }
    // The backing folder outlives the cut as it is: no real sync is needed.
    drop_pending(key);
    return 0;
}

enum class Policy { drop, keep, random };

Tally cut(std::uint64_t seed, Policy policy, std::string& failure) {
    const std::lock_guard hold(lock);
    std::vector<Pending*> files;
    for (auto& [key, file] : pending) {
        files.push_back(&file);
    }
    // In the order the files were first changed, so that a run that makes
    // the same changes tears them the same way for the same seed.
    std::sort(files.begin(), files.end(), [](const Pending* a, const Pending* b) { return a->order < b->order; });
    Tally tally;
    for (Pending* file : files) {
        std::mt19937_64 draw(seed ^ ((file->order + 1) * 0x9e3779b97f4a7c15u));
        const auto take = [&] { return policy == Policy::keep || (policy == Policy::random && draw() >> 63 != 0); };
        if (const int error = apply(*file, take, tally); error != 0) {
            failure = std::strerror(-error);
        }
        close(file->fd);
    }
    pending.clear();
    changed_files = 0;
    ++boot;
    return tally;
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    const std::lock_guard hold(lock);
    if (fi != nullptr) {
        if (stale(handle_of(fi))) {
            return -EIO;
        }
        if (fstat(handle_fd(handle_of(fi)), st) != 0) {
            return -errno;
        }
    } else if (fstatat(disk, relative(path), st, AT_SYMLINK_NOFOLLOW) != 0) {
        return -errno;
    }
    if (const Pending* file = S_ISREG(st->st_mode) ? find_pending(key_of(*st)) : nullptr) {
        st->st_size = file->size;
    }
    return 0;
}

int fs_readlink(const char* path, char* to, std::size_t size) {
    const ssize_t length = readlinkat(disk, relative(path), to, size - 1);
    if (length < 0) {
        return -errno;
    }
    to[length] = '\0';
    return 0;
}

int fs_mknod(const char* path, mode_t mode, dev_t device) {
    return mknodat(disk, relative(path), mode, device) == 0 ? 0 : -errno;
}

int fs_mkdir(const char* path, mode_t mode) { return mkdirat(disk, relative(path), mode) == 0 ? 0 : -errno; }

int fs_unlink(const char* path) {
    const std::lock_guard hold(lock);
    struct stat st;
    const bool known = fstatat(disk, relative(path), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (unlinkat(disk, relative(path), 0) != 0) {
        return -errno;
    }
    if (known) {
        forget_if_gone(key_of(st));
    }
    return 0;
}

int fs_rmdir(const char* path) { return unlinkat(disk, relative(path), AT_REMOVEDIR) == 0 ? 0 : -errno; }

int fs_symlink(const char* target, const char* path) {
    return symlinkat(target, disk, relative(path)) == 0 ? 0 : -errno;
}

int fs_rename(const char* from, const char* to, unsigned int flags) {
    const std::lock_guard hold(lock);
    struct stat st;
    const bool replaced = fstatat(disk, relative(to), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (renameat2(disk, relative(from), disk, relative(to), flags) != 0) {
        return -errno;
    }
    if (replaced) {
        forget_if_gone(key_of(st));
    }
    return 0;
}

int fs_link(const char* from, const char* to) {
    return linkat(disk, relative(from), disk, relative(to), 0) == 0 ? 0 : -errno;
}

int fs_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
    const std::lock_guard hold(lock);
    if (fi != nullptr) {
        return stale(handle_of(fi)) ? -EIO : fchmod(handle_fd(handle_of(fi)), mode) == 0 ? 0 : -errno;
    }
    return fchmodat(disk, relative(path), mode, 0) == 0 ? 0 : -errno;
}

int fs_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    const std::lock_guard hold(lock);
    if (fi != nullptr) {
        return stale(handle_of(fi)) ? -EIO : fchown(handle_fd(handle_of(fi)), uid, gid) == 0 ? 0 : -errno;
    }
    return fchownat(disk, relative(path), uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

// Sets the size readers see of the file open at `fd` for reading and writing.
int resize(const Key& key, int fd, off_t size) {
    Pending* file = find_pending(key);
    if (file == nullptr) {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            return -errno;
        }
        if (st.st_size == size) {
            touch(fd);
            return 0;
        }
        if ((file = pending_for(key, fd)) == nullptr) {
            return -errno;
        }
    }
    resize_pending(*file, size);
    touch(fd);
    return 0;
}

// Opens the file at `path` for reading and writing, for a change that comes
// with no handle that can write.
int open_for_change(const char* path, Key& key) {
    const int fd = openat(disk, relative(path), O_RDWR | O_CLOEXEC);
    struct stat st;
    if (fd < 0) {
        return -errno;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = S_ISREG(st.st_mode) ? errno : EINVAL;
        close(fd);
        return -error;
    }
    key = key_of(st);
    return fd;
}

int fs_truncate(const char* path, off_t size, fuse_file_info* fi) {
    const std::lock_guard hold(lock);
    if (fi != nullptr) {
        const Handle& handle = handle_of(fi);
        return stale(handle) ? -EIO : resize(handle.key, handle.fd, size);
    }
    Key key;
    const int fd = open_for_change(path, key);
    if (fd < 0) {
        return fd;
    }
    const int result = resize(key, fd, size);
    close(fd);
    return result;
}

int open_file(const char* path, int flags, mode_t mode, fuse_file_info* fi) {
    const std::lock_guard hold(lock);
    // The disk's descriptor reads too, to fill the part of a page that a
    // write leaves; appending and truncating happen here, not on the disk.
    const int access = (flags & O_ACCMODE) == O_RDONLY ? O_RDONLY : O_RDWR;
    const int fd = openat(disk, relative(path), access | O_CLOEXEC | (flags & (O_CREAT | O_EXCL)), mode);
    struct stat st;
    if (fd < 0) {
        return -errno;
    }
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        close(fd);
        return -error;
    }
    const Key key = key_of(st);
    if ((flags & O_TRUNC) != 0 && S_ISREG(st.st_mode)) {
        Key same;
        const int writable = access == O_RDWR ? fd : open_for_change(path, same);
        const int result = writable < 0 ? writable : resize(key, writable, 0);
        if (writable >= 0 && writable != fd) {
            close(writable);
        }
        if (result != 0) {
            close(fd);
            return result;
        }
    }
    fi->fh = add_handle({fd, nullptr, key, flags, boot});
    // Every read and write comes here: none is answered from the kernel's
    // cache, which would outlive a cut.
    fi->direct_io = 1;
    fi->keep_cache = 0;
    ++open_count[key];
    return 0;
}

int fs_open(const char* path, fuse_file_info* fi) { return open_file(path, fi->flags, 0, fi); }

int fs_create(const char* path, mode_t mode, fuse_file_info* fi) {
    return open_file(path, fi->flags | O_CREAT, mode, fi);
}

int fs_read(const char*, char* to, std::size_t size, off_t offset, fuse_file_info* fi) {
    const std::lock_guard hold(lock);
    const Handle& handle = handle_of(fi);
    if (stale(handle)) {
        return -EIO;
    }
    off_t length = static_cast<off_t>(size);
    int error;
    if (const Pending* file = find_pending(handle.key)) {
        length = std::clamp(file->size - offset, off_t{0}, length);
        error = read_pending(*file, to, offset, length);
    } else {
        struct stat st;
        if (fstat(handle.fd, &st) != 0) {
            return -errno;
        }
        length = std::clamp(st.st_size - offset, off_t{0}, length);
        error = read_disk(handle.fd, to, offset, length);
    }
    return error != 0 ? error : static_cast<int>(length);
}

int fs_write(const char*, const char* from, std::size_t size, off_t offset, fuse_file_info* fi) {
    const std::lock_guard hold(lock);
    const Handle& handle = handle_of(fi);
    if (stale(handle)) {
        return -EIO;
    }
    Pending* file = pending_for(handle.key, handle.fd);
    if (file == nullptr) {
        return -errno;
    }
    if ((handle.flags & O_APPEND) != 0) {
        offset = file->size;
    }
    if (const int error = write_pending(*file, from, offset, static_cast<off_t>(size)); error != 0) {
        return error;
    }
    touch(handle.fd);
    // A synchronous handle syncs the whole file, which lands more than a
    // disk would: a test of the order of writes should not use one.
    if ((handle.flags & O_DSYNC) != 0) {
        if (const int error = sync_file(handle.key); error != 0) {
            return error;
        }
    }
    return static_cast<int>(size);
}

int fs_statfs(const char*, struct statvfs* st) { return fstatvfs(disk, st) == 0 ? 0 : -errno; }

// A close makes nothing durable; it fails as the machine is off.
int fs_flush(const char*, fuse_file_info* fi) {
    const std::lock_guard hold(lock);
    return stale(handle_of(fi)) ? -EIO : 0;
}

int fs_release(const char*, fuse_file_info* fi) {
    const std::lock_guard hold(lock);
    const Handle& handle = handle_of(fi);
    const Key key = handle.key;
    close(handle.fd);
    handles.erase(fi->fh);
    if (--open_count[key] == 0) {
        open_count.erase(key);
        forget_if_gone(key);
    }
    return 0;
}

// fsync and fdatasync alike put the file's data and its size on the disk.
int fs_fsync(const char*, int, fuse_file_info* fi) {
    const std::lock_guard hold(lock);
    const Handle& handle = handle_of(fi);
    return stale(handle) ? -EIO : sync_file(handle.key);
}

int fs_opendir(const char* path, fuse_file_info* fi) {
    const std::lock_guard hold(lock);
    const int fd = openat(disk, relative(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
    if (dir == nullptr) {
        const int error = errno;
        if (fd >= 0) {
            close(fd);
        }
        return -error;
    }
    fi->fh = add_handle({-1, dir, {}, 0, boot});
    return 0;
}

int fs_readdir(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags) {
    const std::lock_guard hold(lock);
    const Handle& handle = handle_of(fi);
    if (stale(handle)) {
        return -EIO;
    }
    rewinddir(handle.dir);
    errno = 0;
    while (const dirent* entry = readdir(handle.dir)) {
        struct stat st {};
        st.st_ino = entry->d_ino;
        st.st_mode = DTTOIF(entry->d_type);
        if (fill(buffer, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) {
            return 0;
        }
    }
    return -errno;
}

int fs_releasedir(const char*, fuse_file_info* fi) {
    const std::lock_guard hold(lock);
    closedir(handle_of(fi).dir);
    handles.erase(fi->fh);
    return 0;
}

// Names are durable at once: a folder's sync has nothing to do.
int fs_fsyncdir(const char*, int, fuse_file_info* fi) {
    const std::lock_guard hold(lock);
    return stale(handle_of(fi)) ? -EIO : 0;
}

int fs_utimens(const char* path, const timespec times[2], fuse_file_info* fi) {
    const std::lock_guard hold(lock);
    if (fi != nullptr) {
        return stale(handle_of(fi)) ? -EIO : futimens(handle_fd(handle_of(fi)), times) == 0 ? 0 : -errno;
    }
    return utimensat(disk, relative(path), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

// Space is reserved on the disk at once, as it takes no data; a size it
// adds is held back like a write's.
int fs_fallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* fi) {
    const std::lock_guard hold(lock);
    const Handle& handle = handle_of(fi);
    if (stale(handle)) {
        return -EIO;
    }
    if ((mode & ~FALLOC_FL_KEEP_SIZE) != 0) {
        return -EOPNOTSUPP;
    }
    if (fallocate(handle.fd, FALLOC_FL_KEEP_SIZE, offset, length) != 0) {
        return -errno;
    }
    if ((mode & FALLOC_FL_KEEP_SIZE) != 0) {
        return 0;
    }
    const Pending* file = find_pending(handle.key);
    struct stat st;
    if (file == nullptr && fstat(handle.fd, &st) != 0) {
        return -errno;
    }
    const off_t size = file != nullptr ? file->size : st.st_size;
    return offset + length > size ? resize(handle.key, handle.fd, offset + length) : 0;
}

void say(const std::string& line) {
    const std::string text = line + "\n";
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t put = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return;
        }
        done += static_cast<std::size_t>(put);
    }
}

void* fs_init(fuse_conn_info* connection, fuse_config* config) {
    // Inode numbers are the disk's, so that they are the same after a cut.
    config->use_ino = 1;
    // Operations on a handle go by the handle alone, also once its name is gone.
    config->nullpath_ok = 1;
    config->hard_remove = 1;
    // Nothing cached in the kernel: after a cut, each look and each read
    // comes here and sees the disk.
    config->direct_io = 1;
    config->kernel_cache = 0;
    config->auto_cache = 0;
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    connection->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    say("ready");
    return nullptr;
}

fuse_operations operations() {
    fuse_operations ops{};
    ops.getattr = fs_getattr;
    ops.readlink = fs_readlink;
    ops.mknod = fs_mknod;
    ops.mkdir = fs_mkdir;
    ops.unlink = fs_unlink;
    ops.rmdir = fs_rmdir;
    ops.symlink = fs_symlink;
    ops.rename = fs_rename;
    ops.link = fs_link;
    ops.chmod = fs_chmod;
    ops.chown = fs_chown;
    ops.truncate = fs_truncate;
    ops.open = fs_open;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.statfs = fs_statfs;
    ops.flush = fs_flush;
    ops.release = fs_release;
    ops.fsync = fs_fsync;
    ops.opendir = fs_opendir;
    ops.readdir = fs_readdir;
    ops.releasedir = fs_releasedir;
    ops.fsyncdir = fs_fsyncdir;
    ops.init = fs_init;
    ops.create = fs_create;
    ops.utimens = fs_utimens;
    ops.fallocate = fs_fallocate;
    return ops;
}

std::string format(std::uint64_t seed, const std::string& policy, const Tally& tally) {
    return "cut seed=" + std::to_string(seed) + " policy=" + policy + " files=" + std::to_string(tally.files) +
           " pages_applied=" + std::to_string(tally.pages_applied) + " pages_lost=" + std::to_string(tally.pages_lost) +
           " sizes_applied=" + std::to_string(tally.sizes_applied) + " sizes_lost=" + std::to_string(tally.sizes_lost);
}

void obey(const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    std::string seed_text;
    std::string name;
    std::string extra;
    words >> verb >> seed_text >> name;
    const std::map<std::string, Policy> policies{
        {"drop", Policy::drop}, {"keep", Policy::keep}, {"random", Policy::random}};
    const auto policy = policies.find(name);
    char* seed_end = nullptr;
    errno = 0;
    const std::uint64_t seed = std::strtoull(seed_text.c_str(), &seed_end, 10);
    if (verb != "cut" || seed_text.empty() || *seed_end != '\0' || errno != 0 || policy == policies.end() ||
        words >> extra) {
        say("error not an order: '" + line + "'; the order is: cut SEED drop|keep|random");
        return;
    }
    std::string failure;
    const Tally tally = cut(seed, policy->second, failure);
    say(failure.empty() ? format(seed, name, tally) : "error the disk failed in the cut: " + failure);
}

// Takes orders until standard input ends, then has the loop end.
void listen() {
    std::string buffer;
    char chunk[256];
    for (;;) {
        const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        buffer.append(chunk, static_cast<std::size_t>(got));
        for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
            obey(buffer.substr(0, end));
            buffer.erase(0, end + 1);
        }
    }
    // libfuse's handler ends the loop and its unmount is lazy, so a file
    // still open in the mount does not keep it.
    kill(getpid(), SIGTERM);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DISK MOUNTPOINT\n", argv[0]);
        return 2;
    }
    disk = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat mount_point;
    if (disk < 0 || stat(argv[2], &mount_point) != 0 || !S_ISDIR(mount_point.st_mode)) {
        std::fprintf(stderr, "powercut_fs: %s and %s must both be folders\n", argv[1], argv[2]);
        return 2;
    }
    // The kernel has applied the caller's umask to each new file's mode.
    umask(0);
    // Checked against the caller's rights by the kernel; root lets others in,
    // for a test that runs a program as another user. fusermount3 stays to
    // unmount should this program die, so no dead mount is left behind.
    std::string options = "fsname=powercut,subtype=powercut,default_permissions,auto_unmount";
    if (geteuid() == 0) {
        options += ",allow_other";
    }
    std::vector<char*> arguments{argv[0], const_cast<char*>("-o"), options.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(arguments.size() - 1), arguments.data());
    const fuse_operations ops = operations();
    fuse* fs = fuse_new(&args, &ops, sizeof ops, nullptr);
    fuse_opt_free_args(&args);
    if (fs == nullptr) {
        return 1;
    }
    if (fuse_mount(fs, argv[2]) != 0) {
        fuse_destroy(fs);
        return 77;
    }
    // libfuse only takes signals that are at their default.
    for (const int signal : {SIGHUP, SIGINT, SIGTERM}) {
        std::signal(signal, SIG_DFL);
    }
    fuse_session* session = fuse_get_session(fs);
    if (fuse_set_signal_handlers(session) != 0) {
        fuse_unmount(fs);
        fuse_destroy(fs);
        return 1;
    }
    // The orders' thread leaves the signals to the loop's.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    std::thread(listen).detach();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);

    const int result = fuse_loop_mt(fs, nullptr);
    fuse_remove_signal_handlers(session);
    fuse_unmount(fs);
    fuse_destroy(fs);
    // What the kernel never released, as the mount went with files open.
    const std::lock_guard hold(lock);
    for (const auto& [number, handle] : handles) {
        if (handle.dir != nullptr) {
            closedir(handle.dir);
        } else {
            close(handle.fd);
        }
    }
    for (const auto& [key, file] : pending) {
        close(file.fd);
    }
    handles.clear();
    pending.clear();
    return result < 0 ? 1 : 0;
}
