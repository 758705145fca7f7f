#include "written_ranges.h"

#include <algorithm>

namespace ferncrypt {

void written_ranges::add(byte_range range) {
    if (range.length == 0) {
        return;
    }
    for (byte_range& known : ranges_) {
        if (known.end() == range.offset) {
            known.length += range.length;
            return;
        }
        if (range.end() == known.offset) {
            known = {range.offset, known.length + range.length};
            return;
        }
    }
    ranges_.push_back(range);
}

byte_range written_ranges::last_piece(std::uint64_t most) const {
    const byte_range& last = ranges_.back();
    const std::uint64_t length = std::min(most, last.length);
    return {last.end() - length, length};
}

void written_ranges::drop_last_piece(std::uint64_t length) {
    ranges_.back().length -= length;
    if (ranges_.back().length == 0) {
        ranges_.pop_back();
    }
}

byte_range written_ranges::span() const {
    if (ranges_.empty()) {
        return {};
    }
    std::uint64_t start = ranges_.front().offset;
    std::uint64_t end = ranges_.front().end();
    for (const byte_range& range : ranges_) {
        start = std::min(start, range.offset);
        end = std::max(end, range.end());
    }
    return {start, end - start};
}

} // namespace ferncrypt
