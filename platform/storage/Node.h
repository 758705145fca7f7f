// SPDX-License-Identifier: MIT
#pragma once

#include "storage/Statable.h"

// An open file system node: owns one descriptor, closed by Unset() or on
// destruction.
class BNode : public BStatable {
public:
    BNode(const BNode&) = delete;
    BNode& operator=(const BNode&) = delete;
    ~BNode() override;

    // B_OK while the node is open; otherwise why it could not be opened, or
    // B_NO_INIT once it has been closed.
    status_t InitCheck() const;

    // Closes the node. Returns what the system reported for the close: a
    // failure here can mean written data did not reach the file.
    virtual status_t Unset();

    status_t GetStat(struct stat* st) const override;

    // The node's statx with its basic fields and, where the file system keeps
    // one, its birth time. B_OK, or why not.
    status_t GetStatx(struct statx* st) const;

protected:
    BNode() = default;

    // Takes ownership of `fd`, or with fd = -1 records `status` as the reason
    // there is no descriptor.
    void SetTo(int fd, status_t status);
    int Descriptor() const { return fFd; }

private:
    int fFd = -1;
    status_t fStatus = B_NO_INIT;
};
