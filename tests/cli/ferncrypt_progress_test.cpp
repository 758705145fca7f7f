// SPDX-License-Identifier: MIT
// ferncrypt's progress report called in-process: however often it is told,
// it writes at most one line for each thousandth of the input and always one
// at its end, so that a pipe nobody reads never fills and holds a run up.
#include "private_channel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// What `report` wrote into a pipe, as (done, total) pairs.
std::vector<std::pair<std::uint64_t, std::uint64_t>> lines_of(int read_end) {
    std::string text;
    char buffer[4096];
    ssize_t count;
    while ((count = read(read_end, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(count));
    }
    std::istringstream in(text);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> lines;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    while (in >> done >> total) {
        lines.emplace_back(done, total);
    }
    return lines;
}

TEST(ProgressReport, AtMostOneLineEachThousandthAndOneAtTheEnd) {
    const struct {
        std::uint64_t total;
        std::uint64_t step;
    } rows[] = {{5'000'000'000'017, 262'144}, {1'000'003, 1}, {100, 16}, {7, 7}};
    for (const auto& [total, step] : rows) {
        SCOPED_TRACE(total);
        // Never read while the report is written: a line that did not fit
        // would be lost, and the last one missing.
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_NONBLOCK), 0);
        {
            cli::progress_report report(ends[1], total);
            for (std::uint64_t done = step; done < total; done += step) {
                report.done(done);
            }
            report.done(total);
        }
        close(ends[1]);
        const auto lines = lines_of(ends[0]);
        close(ends[0]);
        ASSERT_FALSE(lines.empty());
        EXPECT_LE(lines.size(), 1001u);
        EXPECT_EQ(lines.back(), std::make_pair(total, total));
        for (std::size_t i = 1; i < lines.size(); ++i) {
            EXPECT_GT(lines[i].first * 1000 / total, lines[i - 1].first * 1000 / total) << "line " << i;
        }
    }
}

} // namespace
