// SPDX-License-Identifier: MIT
#include "storage/Node.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Ties one descriptor to its status: SetTo() closes the old descriptor before taking the next, and
// Unset() puts the object back to B_NO_INIT.
BNode::~BNode() { BNode::Unset(); }

status_t BNode::InitCheck() const { return fStatus; }

status_t BNode::Unset()
{
    if (fFd < 0) {
        return B_OK;
    }
    // Linux releases the descriptor even when close fails, so it is never retried.
    const status_t status = close(fFd) == 0 ? B_OK : -errno;
    fFd = -1;
    fStatus = B_NO_INIT;
    return status;
}

status_t BNode::GetStat(struct stat* st) const
{
    if (fFd < 0) {
        return B_NO_INIT;
    }
    return fstat(fFd, st) == 0 ? B_OK : -errno;
}

void BNode::SetTo(int fd, status_t status)
{
    // The qualified call closes just the descriptor; a virtual one would run an override such as
    // BFile's, which flushes first.
    BNode::Unset();
    fFd = fd;
    fStatus = fd >= 0 ? B_OK : status;
}

status_t BNode::GetStatx(struct statx* st) const
{
    if (fFd < 0) {
        return InitCheck();
    }
    return statx(fFd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, st) == 0 ? B_OK : -errno;
}
