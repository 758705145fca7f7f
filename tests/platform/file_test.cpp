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

namespace {

// A sparse file of 12 MiB with data in its first 64 KiB and at 5 MiB: every
// file system's blocks fit 64 KiB, so its holes are the same on any.
constexpr off_t sparse_size = 12 << 20;
const std::vector<file_extent> sparse_holes{{64 << 10, (5 << 20) - (64 << 10)},
                                            {(5 << 20) + (64 << 10), sparse_size - (5 << 20) - (64 << 10)}};

void make_sparse(const std::string& path, unsigned seed)
{
    write_file(path, pattern(64 << 10, seed));
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string middle = pattern(64 << 10, seed + 1);
    ASSERT_EQ(pwrite(fd, middle.data(), middle.size(), 5 << 20), static_cast<ssize_t>(middle.size()));
    ASSERT_EQ(ftruncate(fd, sparse_size), 0);
    close(fd);
}

blkcnt_t blocks_of(const std::string& path)
{
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_blocks;
}

// What a run may leave in the holes that Reserve() filled before they are
// given back: nothing, its bytes put back as zeros, or one 4 KiB block that
// could not be put back, which keeps its blocks.
struct HoleCase {
    const char* name;
    bool written;        // 1 MiB of the first hole written, then zeros again
    bool one_block_left; // then 4 KiB at 1 MiB written again
};

void PrintTo(const HoleCase& c, std::ostream* os) { *os << c.name; }

const HoleCase hole_cases[] = {
    {"FilledOnly", false, false},
    {"WrittenThenZerosAgain", true, false},
    {"OneBlockStillWritten", true, true},
};

} // namespace

// GetHoles() finds a sparse file's holes and moves no position.
TEST(Storage, HolesAreFoundWithoutMovingThePosition)
{
    const ScratchDir dir;
    const std::string path = dir.path("sparse");
    ASSERT_NO_FATAL_FAILURE(make_sparse(path, 21));
    BFile in(path.c_str(), B_READ_ONLY);
    char first[10];
    ASSERT_EQ(in.Read(first, sizeof first), 10);
    std::vector<file_extent> holes{{1, 2}};
    ASSERT_EQ(in.GetHoles(holes), B_OK);
    if (holes.empty()) {
        GTEST_SKIP() << "the scratch folder's file system does not tell holes apart";
    }
    EXPECT_EQ(holes, sparse_holes);
    // Past the 64 KiB read ahead: the descriptor's own position.
    std::string rest(80 << 10, '\0');
    ASSERT_EQ(in.Read(rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    EXPECT_EQ(std::string(first, sizeof first) + rest, read_file(path).substr(0, 10 + rest.size()));

    write_file(dir.path("full"), pattern(100000));
    BFile full(dir.path("full").c_str(), B_READ_ONLY);
    EXPECT_EQ(full.GetHoles(holes), B_OK);
    EXPECT_TRUE(holes.empty());
}

class ReservedHoles : public testing::TestWithParam<HoleCase> {};

// The holes that Reserve() fills are known, and PunchHoles() gives back their
// blocks where they read as zeros again: the file takes the space it took
// before, with the same bytes, size and times.
TEST_P(ReservedHoles, AreGivenBackWhereTheyReadAsZeros)
{
    const HoleCase& c = GetParam();
    const ScratchDir dir;
    const std::string path = dir.path("sparse");
    ASSERT_NO_FATAL_FAILURE(make_sparse(path, 31));
    const blkcnt_t before = blocks_of(path);
    std::string bytes = read_file(path);

    BFile out(path.c_str(), B_WRITE_ONLY);
    std::vector<file_extent> holes;
    ASSERT_EQ(out.GetHoles(holes), B_OK);
    if (holes.empty()) {
        GTEST_SKIP() << "the scratch folder's file system does not tell holes apart";
    }
    const status_t reserved = out.Reserve(sparse_size);
    if (reserved == -EOPNOTSUPP) {
        GTEST_SKIP() << "the scratch folder's file system cannot set blocks aside";
    }
    ASSERT_EQ(reserved, B_OK);
    EXPECT_EQ(out.ReservedHoles(), sparse_holes);
    ASSERT_GE(blocks_of(path), sparse_size / 512);
    if (c.written) {
        const std::string data = pattern(1 << 20, 32);
        ASSERT_EQ(out.WriteAt(1 << 20, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        const std::string zeros(data.size(), '\0');
        ASSERT_EQ(out.WriteAt(1 << 20, zeros.data(), zeros.size()), static_cast<ssize_t>(zeros.size()));
    }
    const std::string block = pattern(4096, 33);
    if (c.one_block_left) {
        ASSERT_EQ(out.WriteAt(1 << 20, block.data(), block.size()), static_cast<ssize_t>(block.size()));
        bytes.replace(1 << 20, block.size(), block);
    }
    ASSERT_EQ(out.SyncData(), B_OK);
    // A time long past, so that a change would show whatever the clock's grain.
    const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), long_ago, 0), 0);

    const status_t punched = out.PunchHoles(out.ReservedHoles());
    if (punched == -EOPNOTSUPP) {
        GTEST_SKIP() << "the scratch folder's file system cannot give back blocks within a file";
    }
    ASSERT_EQ(punched, B_OK);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, sparse_size);
    EXPECT_EQ(st.st_mtim.tv_sec, long_ago[1].tv_sec);
    EXPECT_EQ(st.st_atim.tv_sec, long_ago[0].tv_sec);
    // The file system's own bookkeeping of the extents may take a block or two more.
    const blkcnt_t left = c.one_block_left ? 4096 / 512 : 0;
    EXPECT_GE(st.st_blocks, before + left);
    EXPECT_LE(st.st_blocks, before + left + 64);
    EXPECT_EQ(out.Unset(), B_OK);
    EXPECT_TRUE(read_file(path) == bytes) << "the bytes changed";
    BFile in(path.c_str(), B_READ_ONLY);
    ASSERT_EQ(in.GetHoles(holes), B_OK);
    EXPECT_EQ(holes.size(), c.one_block_left ? 3u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Storage, ReservedHoles, testing::ValuesIn(hole_cases),
                         [](const testing::TestParamInfo<HoleCase>& info) { return info.param.name; });

// Only a handle that writes punches, and it never touches what is not zeros:
// holes that name data give back nothing of it.
TEST(Storage, PunchingHolesOverDataChangesNothing)
{
    const ScratchDir dir;
    const std::string path = dir.path("full");
    const std::string data = pattern(256 << 10, 41);
    write_file(path, data);
    const blkcnt_t before = blocks_of(path);

    BFile out(path.c_str(), B_WRITE_ONLY);
    ASSERT_EQ(out.PunchHoles({{0, 256 << 10}, {100 << 10, 1 << 20}}), B_OK);
    EXPECT_EQ(blocks_of(path), before);
    EXPECT_EQ(out.Unset(), B_OK);
    EXPECT_TRUE(read_file(path) == data);

    BFile in(path.c_str(), B_READ_ONLY);
    EXPECT_EQ(in.PunchHoles({{0, 4096}}), -EBADF);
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
