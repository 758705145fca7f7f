// SPDX-License-Identifier: MIT
// The lines ferncrypt writes on its progress descriptor, for ferncrypt and
// for every program that reads them (the window, the tests): header-only, so
// that a reader links nothing of ferncrypt.
//
//   "DONE TOTAL"          how far the run has got, byte counts in decimal
//   "END done"            the last line: the run completed
//   "END unchanged"       it stopped before it changed anything
//   "END put-back"        it stopped, and the file is as it was
//   "END finished"        an interrupted run was finished from its record
//   "END undone"          an interrupted run was undone from its record
//   "END in-doubt F L"    bytes F to L may be changed; a record that stays
//                         lets the next in-place run finish or undo it
//
// A run that ends with no end line was killed (SIGKILL), or crashed.
#pragma once

#include <charconv>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace cli {

enum class run_ending { done, unchanged, put_back, finished, undone, in_doubt };

struct run_end {
    run_ending ending = run_ending::unchanged;
    std::uint64_t first = 0; // in_doubt only: the first and last byte in doubt
    std::uint64_t last = 0;
};

struct run_progress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};

namespace channel_detail {

inline constexpr std::string_view end_prefix = "END ";

struct ending_name {
    run_ending ending;
    std::string_view name;
};

inline constexpr ending_name ending_names[] = {
    {run_ending::done, "done"},         {run_ending::unchanged, "unchanged"}, {run_ending::put_back, "put-back"},
    {run_ending::finished, "finished"}, {run_ending::undone, "undone"},       {run_ending::in_doubt, "in-doubt"},
};

// A decimal count that runs to `stop` or to the end of `text`.
inline std::optional<std::uint64_t> count_at(std::string_view& text, char stop) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end == text.data()) {
        return std::nullopt;
    }
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (stop != '\0') {
        if (text.empty() || text.front() != stop) {
            return std::nullopt;
        }
        text.remove_prefix(1);
    } else if (!text.empty()) {
        return std::nullopt;
    }
    return value;
}

} // namespace channel_detail

// Room for a progress line: two 20-digit counts, a space and a line feed.
inline constexpr std::size_t progress_line_room = 42;

// The progress line into `line`, without allocating (the run writes it
// between chunks, where nothing may throw); its length.
inline std::size_t format_progress_line(run_progress progress, char (&line)[progress_line_room]) {
    const int length = std::snprintf(line, sizeof line, "%" PRIu64 " %" PRIu64 "\n", progress.done, progress.total);
    return length > 0 ? static_cast<std::size_t>(length) : 0;
}

// The first line on the channel when the key comes over it too: ferncrypt
// has made itself undumpable (no other process of the user may read its
// memory, nor take its descriptors), and only now waits for the key.
inline constexpr std::string_view ready_line = "READY";

// The key goes over the channel as one message of this many bytes, whatever
// its length, so that nothing that sees the socket's queue learns it: the key
// text's first 32 bytes, zero-filled as ferncrypt fills a shorter key, and a
// line feed that ferncrypt drops.
inline constexpr std::size_t key_message_size = 33;

// Set by the window in the environment of the ferncrypt it starts: the
// device and inode of the file it was opened for, "DEV:INO" in decimal, so
// that a path swapped meanwhile for another file, or for a link to one, is
// refused, not followed.
inline constexpr char expected_file_variable[] = "FERNCRYPT_EXPECT_FILE";

struct file_id {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

inline std::string expected_file_setting(file_id file) {
    return std::string(expected_file_variable) + "=" + std::to_string(file.device) + ":" + std::to_string(file.inode);
}

inline std::optional<file_id> parse_expected_file(std::string_view value) {
    const auto device = channel_detail::count_at(value, ':');
    const auto inode = device ? channel_detail::count_at(value, '\0') : std::nullopt;
    if (!inode) {
        return std::nullopt;
    }
    return file_id{*device, *inode};
}

// Each with its line feed.
inline std::string progress_line(run_progress progress) {
    char line[progress_line_room];
    return std::string(line, format_progress_line(progress, line));
}

inline std::string end_line(run_end end) {
    for (const auto& [ending, name] : channel_detail::ending_names) {
        if (ending == end.ending) {
            std::string line = std::string(channel_detail::end_prefix) + std::string(name);
            if (ending == run_ending::in_doubt) {
                line += ' ' + std::to_string(end.first) + ' ' + std::to_string(end.last);
            }
            return line + '\n';
        }
    }
    return {};
}

// A line without its line feed; nullopt for anything else.
inline std::optional<run_progress> parse_progress_line(std::string_view line) {
    const auto done = channel_detail::count_at(line, ' ');
    const auto total = done ? channel_detail::count_at(line, '\0') : std::nullopt;
    if (!total || *done > *total) {
        return std::nullopt;
    }
    return run_progress{*done, *total};
}

inline std::optional<run_end> parse_end_line(std::string_view line) {
    if (!line.starts_with(channel_detail::end_prefix)) {
        return std::nullopt;
    }
    line.remove_prefix(channel_detail::end_prefix.size());
    for (const auto& [ending, name] : channel_detail::ending_names) {
        if (ending != run_ending::in_doubt && line == name) {
            return run_end{ending};
        }
    }
    const std::string_view in_doubt = "in-doubt ";
    if (!line.starts_with(in_doubt)) {
        return std::nullopt;
    }
    line.remove_prefix(in_doubt.size());
    const auto first = channel_detail::count_at(line, ' ');
    const auto last = first ? channel_detail::count_at(line, '\0') : std::nullopt;
    if (!last || *first > *last) {
        return std::nullopt;
    }
    return run_end{run_ending::in_doubt, *first, *last};
}

} // namespace cli
