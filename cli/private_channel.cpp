// SPDX-License-Identifier: MIT
#include "private_channel.h"

#include "channel_lines.h"

#include "support/Locked.h"
#include "support/Wipe.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <unistd.h>

namespace cli {

int descriptor_option(const char* argument, const char* prefix) {
    const std::string_view text(argument);
    if (!text.starts_with(prefix)) {
        return -1;
    }
    const std::string_view number = text.substr(std::strlen(prefix));
    int fd = -1;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), fd);
    if (number.empty() || error != std::errc{} || end != number.data() + number.size() || fd < 0) {
        return -2;
    }
    return fd;
}

bool read_key_text(int fd, unsigned char* key, std::size_t key_bytes) {
    // Room for a whole key and one byte more, which may be the line feed at
    // its end; bytes past that are read and dropped.
    constexpr std::size_t most_key_bytes = 32;
    unsigned char kept[most_key_bytes + 1] = {};
    unsigned char scratch[512];
    lock_in_memory(kept, sizeof kept);
    lock_in_memory(scratch, sizeof scratch);
    const ScopedWipe kept_wipe(kept, sizeof kept);
    const ScopedWipe scratch_wipe(scratch, sizeof scratch);
    const std::size_t keep = std::min(key_bytes, most_key_bytes) + 1;
    std::size_t length = 0;
    unsigned char last = 0;
    for (;;) {
        const ssize_t count = read(fd, scratch, sizeof scratch);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return false;
        }
        if (count == 0) {
            break;
        }
        const auto got = static_cast<std::size_t>(count);
        if (length < keep) {
            std::memcpy(kept + length, scratch, std::min(got, keep - length));
        }
        length += got;
        last = scratch[got - 1];
    }
    if (length > 0 && last == '\n') {
        --length;
    }
    std::memset(key, 0, key_bytes);
    std::memcpy(key, kept, std::min({length, key_bytes, most_key_bytes}));
    return true;
}

void progress_report::done(std::uint64_t done) {
    if (fd_ < 0) {
        return;
    }
    const std::uint64_t thousandths = total_ == 0 ? 1000 : done * 1000 / total_;
    const bool repeated = done == reported_done_ && (any_reported_ || done != total_);
    if (repeated || (any_reported_ && thousandths == reported_thousandths_ && done != total_)) {
        return;
    }
    char line[progress_line_room];
    const std::size_t length = format_progress_line({done, total_}, line);
    ssize_t written;
    do {
        written = write(fd_, line, length);
    } while (written < 0 && errno == EINTR);
    reported_done_ = done;
    reported_thousandths_ = thousandths;
    any_reported_ = true;
}

} // namespace cli
