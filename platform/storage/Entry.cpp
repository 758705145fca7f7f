// SPDX-License-Identifier: MIT
#include "storage/Entry.h"

#include "storage/Path.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The absolute path of the entry itself: its folder resolved, links in the
// folder's path followed, the last component kept as it is.
status_t entry_path(const char* path, BString* result)
{
    const char* slash = std::strrchr(path, '/');
    BString folder;
    if (slash == nullptr)
        folder = ".";
    else if (slash == path)
        folder = "/";
    else
        folder.Append(path, int32(slash - path));
    const char* name = slash == nullptr ? path : slash + 1;

    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(folder.String(), nullptr), &std::free);
    if (resolved == nullptr)
        return -errno;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || name[0] == '\0') {
        // These name a folder, not an entry in it: resolve them whole.
        BString whole(resolved.get());
        whole += "/";
        whole += name;
        resolved.reset(realpath(whole.String(), nullptr));
        if (resolved == nullptr)
            return -errno;
        *result = resolved.get();
        return B_OK;
    }
    *result = resolved.get();
    if (std::strcmp(resolved.get(), "/") != 0)
        *result += "/";
    *result += name;
    return B_OK;
}

} // namespace

status_t get_ref_for_path(const char* path, entry_ref* ref)
{
    if (path == nullptr || path[0] == '\0')
        return B_BAD_VALUE;
    return entry_path(path, &ref->path);
}

BEntry::BEntry(const entry_ref* ref, bool traverse) { SetTo(ref, traverse); }

BEntry::BEntry(const char* path, bool traverse) { SetTo(path, traverse); }

status_t BEntry::SetTo(const entry_ref* ref, bool traverse)
{
    if (ref == nullptr)
        return fStatus = B_BAD_VALUE;
    return SetTo(ref->path.String(), traverse);
}

status_t BEntry::SetTo(const char* path, bool traverse)
{
    fRef.path = "";
    if (path == nullptr || path[0] == '\0')
        return fStatus = B_BAD_VALUE;
    if (!traverse)
        return fStatus = entry_path(path, &fRef.path);
    std::unique_ptr<char, decltype(&std::free)> target(realpath(path, nullptr), &std::free);
    if (target == nullptr)
        return fStatus = -errno;
    fRef.path = target.get();
    return fStatus = B_OK;
}

status_t BEntry::GetParent(entry_ref* parent) const
{
    if (fStatus != B_OK)
        return fStatus;
    const char* path = fRef.path.String();
    const char* slash = std::strrchr(path, '/');
    if (slash == path && path[1] == '\0')
        return B_BAD_VALUE; // the root folder has no parent
    BString folder;
    folder.Append(path, slash == path ? 1 : int32(slash - path));
    parent->path = folder;
    return B_OK;
}

status_t BEntry::GetPath(BPath* path) const
{
    if (fStatus != B_OK) {
        path->Unset();
        return fStatus;
    }
    return path->SetTo(fRef.path.String());
}
