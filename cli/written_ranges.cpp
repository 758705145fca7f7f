// SPDX-License-Identifier: MIT
#include "written_ranges.h"

#include <algorithm>
#include <iterator>

namespace cli {

// Kept in order of offset, no two meeting.
void written_ranges::add(byte_range range) {
    if (range.length == 0) {
        return;
    }
    // Among equal offsets the new range lands before the old one, so the loop below merges that
    // pair.
    auto at = std::lower_bound(ranges_.begin(), ranges_.end(), range,
                               [](const byte_range& a, const byte_range& b) { return a.offset < b.offset; });
    at = ranges_.insert(at, range);
    // Touching counts as meeting: {0, 16} and {16, 16} become {0, 32}. The max keeps the longer
    // end when the new range lies inside its predecessor.
    if (at != ranges_.begin() && std::prev(at)->end() >= at->offset) {
        const auto before = std::prev(at);
        before->length = std::max(before->end(), at->end()) - before->offset;
        at = std::prev(ranges_.erase(at));
    }
    // The grown range may now reach several later ones, so this repeats until a gap follows.
    while (std::next(at) != ranges_.end() && at->end() >= std::next(at)->offset) {
        at->length = std::max(at->end(), std::next(at)->end()) - at->offset;
        ranges_.erase(std::next(at));
    }
}

byte_range written_ranges::last_piece(std::uint64_t most) const {
    // Needs a non-empty list, which restore() checks first.
    const byte_range& last = ranges_.back();
    const std::uint64_t length = std::min(most, last.length);
    // From {0, 40} with `most` 16 this gives {24, 16}.
    return {last.end() - length, length};
}

void written_ranges::drop_last_piece(std::uint64_t length) {
    // `length` must not exceed the last range's, or the unsigned subtraction wraps.
    ranges_.back().length -= length;
    if (ranges_.back().length == 0) {
        ranges_.pop_back();
    }
}

byte_range written_ranges::span() const {
    if (ranges_.empty()) {
        return {};
    }
    return {ranges_.front().offset, ranges_.back().end() - ranges_.front().offset};
}

} // namespace cli
