// SPDX-License-Identifier: MIT
// BFile, BNode and BStatable over real files in a scratch folder.
#include "common/files.h"
#include "storage/File.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

mode_t permissions(const std::string& path)
{
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Writes `data` in pieces that cycle through `sizes`; false when a Write fails.
bool write_in_pieces(BFile& file, const std::string& data, const std::vector<std::size_t>& sizes)
{
    for (std::size_t done = 0, i = 0; done < data.size(); ++i) {
        const std::size_t size = std::min(sizes[i % sizes.size()], data.size() - done);
        if (file.Write(data.data() + done, size) != static_cast<ssize_t>(size)) {
            return false;
        }
        done += size;
    }
    return true;
}

std::string read_in_pieces(BFile& file, const std::vector<std::size_t>& sizes)
{
    std::string data;
    for (std::size_t i = 0;; ++i) {
        std::string piece(sizes[i % sizes.size()], '\0');
        const ssize_t got = file.Read(piece.data(), piece.size());
        EXPECT_GE(got, 0);
        if (got <= 0) {
            return data;
        }
        data.append(piece, 0, static_cast<std::size_t>(got));
    }
}

// Sets a file size limit for this process with SIGXFSZ ignored, so that a
// write past it fails with EFBIG; both are restored at the end of the scope.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &fSaved);
        fOldHandler = signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{bytes, fSaved.rlim_max};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &fSaved);
        signal(SIGXFSZ, fOldHandler);
    }

private:
    rlimit fSaved{};
    sighandler_t fOldHandler;
};

} // namespace

namespace {

struct OpenCase {
    const char* name;
    bool exists; // "0123456789", mode 0644, is there before the open
    std::uint32_t mode;
    status_t init;       // what InitCheck() gives
    const char* content; // after writing "ab" and closing; nullptr: no file
    bool created;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

} // namespace

class OpenModes : public testing::TestWithParam<OpenCase> {};

TEST_P(OpenModes, PositionCreationAndTruncation)
{
    const OpenCase& c = GetParam();
    const ScratchDir dir;
    const std::string path = dir.path("file");
    if (c.exists) {
        write_file(path, "0123456789");
        chmod(path.c_str(), 0644);
    }
    // With no umask the mode of a new file is the kit's own choice.
    const mode_t old_umask = umask(0);
    {
        BFile file(path.c_str(), c.mode);
        umask(old_umask);
        ASSERT_EQ(file.InitCheck(), c.init);
        EXPECT_EQ(file.Created(), c.created);
        if (c.init == B_OK) {
            EXPECT_EQ(file.Write("ab", 2), 2);
            EXPECT_EQ(file.Unset(), B_OK);
        }
    }
    if (c.content == nullptr) {
        EXPECT_FALSE(std::filesystem::exists(path));
        return;
    }
    EXPECT_EQ(read_file(path), c.content);
    EXPECT_EQ(permissions(path), c.exists ? 0644u : 0600u);
}

INSTANTIATE_TEST_SUITE_P(
    Storage, OpenModes,
    testing::Values(OpenCase{"WriteExisting", true, B_WRITE_ONLY, B_OK, "ab23456789", false},
                    OpenCase{"CreateExisting", true, B_WRITE_ONLY | B_CREATE_FILE, B_OK, "ab23456789", false},
                    OpenCase{"EraseExisting", true, B_WRITE_ONLY | B_ERASE_FILE, B_OK, "ab", false},
                    OpenCase{"AppendExisting", true, B_WRITE_ONLY | B_OPEN_AT_END, B_OK, "0123456789ab", false},
                    OpenCase{"CreateMissing", false, B_WRITE_ONLY | B_CREATE_FILE, B_OK, "ab", true},
                    OpenCase{"WriteMissing", false, B_WRITE_ONLY, -ENOENT, nullptr, false},
                    OpenCase{"ReadMissing", false, B_READ_ONLY, -ENOENT, nullptr, false}),
    [](const testing::TestParamInfo<OpenCase>& info) { return info.param.name; });

TEST(Storage, OnlyRegularFilesOpenAndNothingBlocks)
{
    const ScratchDir dir;
    const std::string fifo = dir.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string socket_path = dir.path("socket");
    const int sock = bind_unix_socket(socket_path);

    // A FIFO without a writer (or reader) would block a plain open forever.
    alarm(30);
    for (const std::string& path : {dir.path(""), fifo, socket_path, std::string("/dev/null")}) {
        for (const std::uint32_t mode : {B_READ_ONLY, B_WRITE_ONLY | B_CREATE_FILE}) {
            const BFile file(path.c_str(), mode);
            EXPECT_NE(file.InitCheck(), B_OK) << path << " mode " << mode;
        }
    }
    alarm(0);
    close(sock);
}

TEST(Storage, SizeIsSixtyFourBits)
{
    const ScratchDir dir;
    const std::string path = dir.path("sparse");
    const off_t size = (off_t{5} << 30) + 3;
    write_file(path, "");
    ASSERT_EQ(truncate(path.c_str(), size), 0);

    const BFile file(path.c_str(), B_READ_ONLY);
    off_t got = 0;
    ASSERT_EQ(file.GetSize(&got), B_OK);
    EXPECT_EQ(got, size);

    const BFile missing(dir.path("missing").c_str(), B_READ_ONLY);
    off_t untouched = 7;
    EXPECT_NE(missing.GetSize(&untouched), B_OK);
    EXPECT_EQ(untouched, 7);
}

TEST(Storage, PiecesAcrossBufferEdgesRoundTrip)
{
    const ScratchDir dir;
    const std::string path = dir.path("file");
    const std::string data = pattern(48 * BFile::buffer_size + 77);
    {
        BFile out(path.c_str(), B_WRITE_ONLY | B_CREATE_FILE);
        ASSERT_TRUE(write_in_pieces(out, data, {1, 15, 16, 17, 4096, 65535, 65536, 65537, 200000}));
        ASSERT_EQ(out.Unset(), B_OK);
    }
    EXPECT_EQ(read_file(path), data);

    BFile in(path.c_str(), B_READ_ONLY);
    EXPECT_EQ(read_in_pieces(in, {200000, 65537, 3, 16, 65536, 1, 65535}), data);
    char byte;
    EXPECT_EQ(in.Read(&byte, 1), 0);
}

TEST(Storage, HeldBackBytesReachTheFileOnFlushAndOnDestruction)
{
    const ScratchDir dir;
    const std::string path = dir.path("file");
    {
        BFile out(path.c_str(), B_WRITE_ONLY | B_CREATE_FILE);
        ASSERT_EQ(out.Write("first", 5), 5);
        EXPECT_EQ(read_file(path), "");
        ASSERT_EQ(out.Flush(), B_OK);
        EXPECT_EQ(read_file(path), "first");
        ASSERT_EQ(out.Write(" second", 7), 7);
    }
    EXPECT_EQ(read_file(path), "first second");
}

namespace {

struct FlushFailureCase {
    const char* name;
    rlim_t limit;
    std::size_t size;
    bool write_fails; // a Write() reports it, not only the closing Unset()
};

void PrintTo(const FlushFailureCase& c, std::ostream* os) { *os << c.name; }

} // namespace

class FlushFailure : public testing::TestWithParam<FlushFailureCase> {};

TEST_P(FlushFailure, IsReportedAndSticks)
{
    const FlushFailureCase& c = GetParam();
    const ScratchDir dir;
    BFile out(dir.path("file").c_str(), B_WRITE_ONLY | B_CREATE_FILE);
    ASSERT_EQ(out.InitCheck(), B_OK);
    const FileSizeLimit limit(c.limit);

    EXPECT_EQ(write_in_pieces(out, pattern(c.size), {16}), !c.write_fails);
    if (c.write_fails) {
        EXPECT_EQ(out.Write("x", 1), -EFBIG);
    }
    EXPECT_EQ(out.Unset(), -EFBIG);
}

INSTANTIATE_TEST_SUITE_P(Storage, FlushFailure,
                         testing::Values(FlushFailureCase{"WhileWriting", 100000, 300000, true},
                                         FlushFailureCase{"OnlyWhenClosing", 70000, 100000, false}),
                         [](const testing::TestParamInfo<FlushFailureCase>& info) { return info.param.name; });

// The way ferncrypt uses the kit in place: one reading and one writing handle
// on the same file, every block read before its result is written. The
// complement shows a block that was read back after being overwritten.
TEST(Storage, InPlaceThroughTwoHandlesSeesOnlyOldBytes)
{
    const ScratchDir dir;
    const std::string path = dir.path("file");
    const std::string data = pattern(3 * 1024 * 1024 + 5);
    write_file(path, data);

    BFile in(path.c_str(), B_READ_ONLY);
    BFile out(path.c_str(), B_WRITE_ONLY | B_CREATE_FILE);
    ASSERT_EQ(in.InitCheck(), B_OK);
    ASSERT_EQ(out.InitCheck(), B_OK);
    for (;;) {
        unsigned char block[16] = {};
        const ssize_t got = in.Read(block, sizeof block);
        ASSERT_GE(got, 0);
        if (got == 0) {
            break;
        }
        for (unsigned char& byte : block) {
            byte = static_cast<unsigned char>(~byte);
        }
        ASSERT_EQ(out.Write(block, sizeof block), 16);
    }
    EXPECT_EQ(in.Unset(), B_OK);
    EXPECT_EQ(out.Unset(), B_OK);

    std::string expected = zero_filled(data);
    for (char& byte : expected) {
        byte = static_cast<char>(~byte);
    }
    EXPECT_EQ(read_file(path), expected);
}

TEST(Storage, HandlesRefuseTheOtherDirectionAndUseAfterUnset)
{
    const ScratchDir dir;
    const std::string path = dir.path("file");
    write_file(path, "data");
    char buffer[4];

    BFile in(path.c_str(), B_READ_ONLY);
    EXPECT_LT(in.Write("x", 1), 0);
    BFile out(path.c_str(), B_WRITE_ONLY);
    EXPECT_LT(out.Read(buffer, sizeof buffer), 0);

    EXPECT_EQ(in.Unset(), B_OK);
    EXPECT_EQ(in.InitCheck(), B_NO_INIT);
    EXPECT_EQ(in.Read(buffer, sizeof buffer), B_NO_INIT);
    EXPECT_EQ(out.Unset(), B_OK);
    EXPECT_EQ(out.Write("x", 1), B_NO_INIT);
    EXPECT_EQ(read_file(path), "data");
}

// The blocks of a sparse file's holes are set aside: neither its size nor its
// bytes change. A file system that cannot do it says so.
TEST(Storage, ReserveSetsBlocksAsideAndChangesNoByte)
{
    const ScratchDir dir;
    const std::string path = dir.path("sparse");
    write_file(path, "head");
    ASSERT_EQ(truncate(path.c_str(), 4 << 20), 0);
    const std::string before = read_file(path);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const blkcnt_t blocks_before = st.st_blocks;

    BFile out(path.c_str(), B_WRITE_ONLY);
    const status_t status = out.Reserve(8 << 20);
    if (status == -EOPNOTSUPP) {
        GTEST_SKIP() << "the scratch folder's file system cannot set blocks aside";
    }
    ASSERT_EQ(status, B_OK);
    EXPECT_EQ(out.Unset(), B_OK);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_GE(st.st_blocks, blocks_before + (8 << 20) / 512 - 8);
    EXPECT_EQ(read_file(path), before);

    BFile reading(path.c_str(), B_READ_ONLY);
    EXPECT_EQ(reading.Reserve(1), -EBADF);
}

// Of what Reserve() set aside, the blocks past the file's end are given back
// and those of the holes inside it stay: a sparse file of 4 MiB, 8 MiB set
// aside. Neither its size, its bytes nor its times change.
TEST(Storage, UnreserveGivesBackOnlyBlocksPastTheEndAndChangesNoByte)
{
    const ScratchDir dir;
    const std::string path = dir.path("sparse");
    write_file(path, "head");
    ASSERT_EQ(truncate(path.c_str(), 4 << 20), 0);
    const std::string before = read_file(path);

    BFile out(path.c_str(), B_WRITE_ONLY);
    const status_t status = out.Reserve(8 << 20);
    if (status == -EOPNOTSUPP) {
        GTEST_SKIP() << "the scratch folder's file system cannot set blocks aside";
    }
    ASSERT_EQ(status, B_OK);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_GE(st.st_blocks, (8 << 20) / 512 - 8);
    // A time long past, so that a change would show whatever the clock's grain.
    const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), long_ago, 0), 0);

    EXPECT_EQ(out.Unreserve(), B_OK);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, long_ago[1].tv_sec);
    EXPECT_EQ(st.st_size, 4 << 20);
    EXPECT_GE(st.st_blocks, (4 << 20) / 512 - 8);
    const off_t needed = (st.st_size + st.st_blksize - 1) / st.st_blksize * st.st_blksize;
    EXPECT_LE(st.st_blocks * 512, needed);
    EXPECT_EQ(out.Unset(), B_OK);
    EXPECT_EQ(read_file(path), before);

    BFile reading(path.c_str(), B_READ_ONLY);
    EXPECT_EQ(reading.Unreserve(), -EBADF);
}

// A read or write of a buffer's worth or more passes the buffer by: nothing of
// it is held back, and nothing beyond it is read ahead and kept while the file
// changes.
TEST(Storage, LargeReadsAndWritesGoStraightToTheFile)
{
    const ScratchDir dir;
    const std::string path = dir.path("file");
    const std::string data = pattern(100000);
    BFile out(path.c_str(), B_WRITE_ONLY | B_CREATE_FILE);
    ASSERT_EQ(out.Write(data.data(), data.size()), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(read_file(path), data);
    ASSERT_EQ(out.Write(data.data(), 10), 10);
    EXPECT_EQ(out.Unset(), B_OK);

    BFile in(path.c_str(), B_READ_ONLY);
    std::string got(90000, '\0');
    ASSERT_EQ(in.Read(got.data(), got.size()), 90000);
    EXPECT_EQ(got, data.substr(0, 90000));
    // Changed behind the handle's back, after the bytes it was asked for.
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "changed", 7, 90000), 7);
    close(fd);
    ASSERT_EQ(in.Read(got.data(), 7), 7);
    EXPECT_EQ(got.substr(0, 7), "changed");
}
