// SPDX-License-Identifier: MIT
// Which byte ranges of a file a run has written over, so that it can put
// them back in whatever order they were written.
#pragma once

#include <cstdint>
#include <vector>

namespace cli {

struct byte_range {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t end() const { return offset + length; }
};

class written_ranges {
public:
    // Ranges that meet or overlap merge, so a run from start to end keeps one.
    void add(byte_range range);
    bool empty() const { return ranges_.empty(); }

    // At most `most` bytes at the end of the range furthest into the file,
    // and that piece taken
    // off once it is put back.
    byte_range last_piece(std::uint64_t most) const;
    void drop_last_piece(std::uint64_t length);

    // From the first written byte to the last: what is in doubt when the
    // ranges cannot be put back.
    byte_range span() const;

private:
    std::vector<byte_range> ranges_;
};

} // namespace cli
