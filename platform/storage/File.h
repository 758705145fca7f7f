// SPDX-License-Identifier: MIT
#pragma once

#include "storage/Node.h"
#include "storage/StorageDefs.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// A stretch of a file: `length` bytes from `offset`.
struct file_extent {
    off_t offset = 0;
    off_t length = 0;

    bool operator==(const file_extent&) const = default;
};

// A regular file opened by path, read or written sequentially from offset 0
// (or from its end, with B_OPEN_AT_END) through a buffer of its own, so that
// small reads and writes cost no system call each.
//
// Opening never blocks and accepts regular files only: a directory, FIFO,
// socket or device leaves InitCheck() failing, and is not even opened. B_CREATE_FILE makes a missing
// file with mode 0600, for its owner alone; an existing file keeps its mode.
// Through a dangling symbolic link it makes the link's target, which then
// counts as created; the link stays.
//
// A B_READ_ONLY file reads ahead: it fills its buffer from the file when empty.
// A B_WRITE_ONLY file writes behind: bytes given to Write() reach the file when
// the buffer is full, on Flush(), Unset() or destruction. GetStat() and
// GetSize() see the file as last flushed. A Read() or Write() of buffer_size
// bytes or more that finds the buffer empty goes straight to the file instead,
// in one system call and without a copy.
//
// One handle of each kind on the same file transform it in place safely, as
// long as each block is read before its result is written and the result is
// never shorter: read-ahead only moves the file's reads earlier and
// write-behind only moves its writes later, so every byte is still read from
// the file before anything is written over it.
class BFile : public BNode {
public:
    static constexpr std::size_t buffer_size = 64 * 1024;

    BFile(const char* path, std::uint32_t openMode);
    ~BFile() override;

    // Delivers up to `size` bytes from the current position and moves past
    // them. Returns the count, fewer than `size` only at the end of the file or
    // when the system failed after some bytes; a negative status when none
    // could be read.
    ssize_t Read(void* buffer, std::size_t size)
    {
        // Bytes already read ahead cost no call.
        if (size != 0 && size <= fEnd - fStart) {
            std::memcpy(buffer, fBuffer.get() + fStart, size);
            fStart += size;
            return static_cast<ssize_t>(size);
        }
        return ReadThrough(buffer, size);
    }

    // Takes all `size` bytes for the current position and moves past them.
    // Returns `size`, or a negative status when buffered data could not be
    // written; after such a failure every call fails the same way.
    ssize_t Write(const void* buffer, std::size_t size)
    {
        // What fits in the buffer without filling it is only copied there.
        if (size != 0 && size < fWriteLimit - fHeld) {
            std::memcpy(fBuffer.get() + fHeld, buffer, size);
            fHeld += size;
            return static_cast<ssize_t>(size);
        }
        return WriteThrough(buffer, size);
    }

    // Sets aside the file system's blocks for the first `length` bytes of a
    // B_WRITE_ONLY file, so that writing them later cannot run out of space,
    // holes included. Neither the content nor the size changes. B_OK, or why
    // not: -ENOSPC or -EDQUOT when there is no room, -EOPNOTSUPP (or another
    // status) when the file system cannot set blocks aside. A refusal leaves
    // nothing set aside: what the file system had set aside before it ran out
    // of room (ext4 keeps that) is given back, holes and past the end alike,
    // and the access and modification times are put back.
    status_t Reserve(off_t length);

    // The holes that Reserve() found and set blocks aside for, in order; to
    // be given back by PunchHoles() when the run that needed them is undone.
    const std::vector<file_extent>& ReservedHoles() const { return fReservedHoles; }

    // The file's holes as last flushed, in order: the stretches within its
    // size that take no blocks and read as zeros (SEEK_HOLE, SEEK_DATA).
    // Blocks set aside and never written count as holes on most file systems
    // (ext4, XFS); one that cannot tell holes apart reports none. The
    // handle's position does not move. B_OK, or why not: then `holes` is
    // empty.
    status_t GetHoles(std::vector<file_extent>& holes) const;

    // Gives back the blocks within `holes` of a B_WRITE_ONLY file, as last
    // flushed, wherever the file reads as zeros there now, one block of the
    // file system at a time: holes filled by Reserve(), or written and then
    // written back with zeros, as a roll-back does, take no space again. A
    // block that holds anything else keeps its blocks, so no byte ever
    // changes, nor the size, the access or the modification time; what lies
    // past the end is Unreserve()'s. Another program's write between the
    // look and the punch would be lost: hold the Lock(). B_OK, or why not:
    // after a failure every byte is still as it was, only some of those blocks
    // are still taken (-EOPNOTSUPP: the file system cannot give back blocks
    // within a file).
    status_t PunchHoles(const std::vector<file_extent>& holes);

    // Gives back the blocks set aside past the end of a B_WRITE_ONLY file, the
    // file as last flushed: what Reserve() set aside for bytes that were never
    // written. Neither the content, the size nor the access and modification
    // times change. B_OK, or why not.
    status_t Unreserve();

    // Straight to and from the file at `position`, past the buffer and without
    // moving the handle's position. Return the count moved, fewer than `size`
    // only at the end of the file (ReadAt) or when the system failed after
    // some bytes (WriteAt); a negative status when none could be moved, or
    // when a read failed at all. A handle's own
    // buffered bytes are not seen: mix these with Read() and Write() only on
    // distinct ranges, after a Flush().
    ssize_t ReadAt(off_t position, void* buffer, std::size_t size) const;
    ssize_t WriteAt(off_t position, const void* buffer, std::size_t size);

    // Cuts or extends a B_WRITE_ONLY file to `size` bytes. B_OK, or why not.
    status_t SetSize(off_t size);

    // Waits until the file's content and size, as last flushed, are on the
    // disk (fdatasync). B_OK, or why not: then what was written may be lost
    // at a power cut.
    status_t SyncData();

    // Asks the system to start writing these bytes out to the disk now,
    // without waiting, so that a later SyncData() has less to wait for.
    void StartWriteBack(off_t position, std::size_t size);

    // Takes an exclusive lock on the file, held until the handle is closed,
    // without waiting: -EWOULDBLOCK when another open handle holds one. The
    // lock is the file's, whatever path it was opened by; it binds only those
    // who take it too.
    status_t Lock();

    // The same with a shared lock, which any number of handles hold at once:
    // -EWOULDBLOCK while another holds the exclusive one. Two handles of one
    // process on one file conflict as two processes would.
    status_t LockShared();

    // Removes the file this open made (Created()), by the path that named it
    // or, when that was a dangling symbolic link, by its target's path. Only
    // while the path still names this very file (the device and inode it had
    // when it was made): one put there meanwhile by someone else stays. Works
    // after Unset() too, whose failure leaves a file no one can trust. B_OK,
    // or why not.
    status_t RemoveCreated();

    // Puts every buffered byte into the file. B_OK, or why it could not.
    status_t Flush();

    // Flushes, then closes. Reports the first failure of the two.
    status_t Unset() override;

    // True when this open made the file; false when it existed before.
    bool Created() const { return fCreated; }

private:
    ssize_t ReadThrough(void* buffer, std::size_t size);
    ssize_t WriteThrough(const void* buffer, std::size_t size);
    ssize_t ReadDirect(unsigned char* to, std::size_t size);
    status_t WriteDirect(const unsigned char* from, std::size_t size);
    ssize_t Fill();
    status_t TakeLock(int kind);
    status_t PunchZeros(const std::vector<file_extent>& holes, off_t size);

    std::unique_ptr<unsigned char[]> fBuffer;
    std::size_t fStart = 0; // reading: bytes fStart..fEnd are read ahead
    std::size_t fEnd = 0;
    std::size_t fHeld = 0;       // writing: bytes 0..fHeld are held back
    std::size_t fWriteLimit = 0; // buffer_size while writes may be held back, else 0
    status_t fWriteStatus = B_OK;
    bool fWriting = false;
    bool fCreated = false;
    std::string fCreatedPath;
    dev_t fCreatedDevice = 0;
    ino_t fCreatedNode = 0;
    std::vector<file_extent> fReservedHoles;
};
