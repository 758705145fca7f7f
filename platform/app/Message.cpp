// SPDX-License-Identifier: MIT
#include "app/Message.h"

#include <algorithm>

namespace {

auto named(const char* name)
{
    return [name](const auto& field) { return field.name == name; };
}

} // namespace

status_t BMessage::AddRef(const char* name, const entry_ref* ref)
{
    if (name == nullptr || ref == nullptr)
        return B_BAD_VALUE;
    auto field = std::find_if(fRefFields.begin(), fRefFields.end(), named(name));
    if (field == fRefFields.end())
        field = fRefFields.insert(fRefFields.end(), RefField{name, {}});
    field->refs.push_back(*ref);
    return B_OK;
}

status_t BMessage::FindRef(const char* name, int32 index, entry_ref* ref) const
{
    if (name == nullptr || ref == nullptr)
        return B_BAD_VALUE;
    auto field = std::find_if(fRefFields.begin(), fRefFields.end(), named(name));
    if (field == fRefFields.end())
        return B_NAME_NOT_FOUND;
    if (index < 0 || std::size_t(index) >= field->refs.size())
        return B_BAD_INDEX;
    *ref = field->refs[std::size_t(index)];
    return B_OK;
}
