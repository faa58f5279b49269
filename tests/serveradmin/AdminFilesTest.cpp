// The file operations of the administration script on real files in a
// temporary folder: sizes beyond 32 bits, FIFOs that must not hang, writes
// that fail.
#include "serveradmin/AdminFiles.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestData.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace serveradmin;

namespace {

} // namespace

// Sizes must stay 64 bits wide all the way, both when reported and when compared with the reading
// limit.
TEST(AdminFiles, SizesAreWholeBeyondFourGibibytes)
{
    TempDir dir;
    const std::string sparse = dir.file("sparse");
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const off_t fiveGiB = off_t(5) << 30;
    // Extending the file this way writes no data, so on file systems with sparse files the 5 GiB
    // take almost no space.
    ASSERT_EQ(::ftruncate(fd, fiveGiB), 0);
    ::close(fd);

    uint64_t size = 0;
    std::string reason;
    ASSERT_TRUE(fileSize(sparse, size, reason)) << reason;
    // 5 GiB less the 4 GiB that 32 bits can count leaves 1 GiB.
    EXPECT_EQ(size, uint64_t(5) << 30) << "the low 32 bits would say 1 GiB";

    // Such a file is refused for reading, not read as its low 32 bits.
    std::string contents = "left";
    // The limit is exactly the 1 GiB that a truncated size would give, so only a comparison of the
    // full size refuses the file.
    EXPECT_FALSE(readRegularFile(sparse, uint64_t(1) << 30, contents, reason));
    // A failed read empties the caller's string, so old contents cannot pass for the file's.
    EXPECT_EQ(contents, "");
    // The reason gives the full size: 5 times 1073741824 is 5368709120.
    EXPECT_NE(reason.find("5368709120 bytes"), std::string::npos) << reason;

    EXPECT_FALSE(fileSize(dir.file("missing"), size, reason));
    // Error 2 is ENOENT, no such file or directory.
    EXPECT_NE(reason.find("error 2 ("), std::string::npos) << reason;
}

// Only regular files are read, and only if they fit the limit. Empty files succeed, and zero bytes
// are kept.
TEST(AdminFiles, ReadingTakesRegularFilesWholeAndNeverBlocks)
{
    TempDir dir;
    // The explicit length is needed because the text starts with a zero byte, at which a plain C
    // string would end.
    writeFile(dir.file("two"), std::string("\x00\xff", 2));
    writeFile(dir.file("empty"), "");
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    std::string contents;
    std::string reason;
    ASSERT_TRUE(readRegularFile(dir.file("two"), 100, contents, reason)) << reason;
    EXPECT_EQ(contents, std::string("\x00\xff", 2));
    ASSERT_TRUE(readRegularFile(dir.file("empty"), 100, contents, reason)) << reason;
    // The string still held two bytes from the read before, so the result has to replace them and
    // not add to them.
    EXPECT_EQ(contents, "");

    // A FIFO without a writer would block an ordinary open for ever.
    EXPECT_FALSE(readRegularFile(fifo, 100, contents, reason));
    EXPECT_EQ(reason, "not a regular file");
    EXPECT_FALSE(readRegularFile(dir.path(), 100, contents, reason));
    EXPECT_FALSE(readRegularFile(dir.file("missing"), 100, contents, reason));
    EXPECT_NE(reason.find("error 2 ("), std::string::npos) << reason;
    // Two bytes against a limit of 1: the file is refused, not cut short.
    EXPECT_FALSE(readRegularFile(dir.file("two"), 1, contents, reason)) << "larger than the script may hold";
}

// Appending creates a missing file but not missing folders, and it refuses whatever is not a
// regular file.
TEST(AdminFiles, AppendingChecksEveryStep)
{
    TempDir dir;
    std::string reason;
    const std::string path = dir.file("new");
    ASSERT_TRUE(appendToRegularFile(path, {'A', 'b'}, reason)) << reason;
    ASSERT_TRUE(appendToRegularFile(path, {'\n'}, reason)) << reason;
    EXPECT_EQ(readFile(path), "Ab\n") << "created, then appended to";
    // No bytes to write is a success that leaves the file as it was.
    ASSERT_TRUE(appendToRegularFile(path, {}, reason)) << reason;
    EXPECT_EQ(readFile(path), "Ab\n");

    EXPECT_FALSE(appendToRegularFile(dir.file("no/such/folder"), {'x'}, reason));
    EXPECT_NE(reason.find("error 2 ("), std::string::npos) << reason;

    // Nobody reads the FIFO: the open fails at once instead of waiting.
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(appendToRegularFile(fifo, {'x'}, reason));
    EXPECT_FALSE(appendToRegularFile(dir.path(), {'x'}, reason));
}

// A write that stores only part of its bytes must be reported as a failure.
TEST(AdminFiles, AFailingWriteIsAFailure)
{
    TempDir dir;
    const std::string path = dir.file("limited");
    std::string reason;
    ASSERT_TRUE(appendToRegularFile(path, {'1', '2', '3', '4'}, reason));

    // A file size limit stands in for a full disk or a quota.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limited = saved;
    // The file already holds 4 bytes, so 2 of the next 4 fit and the rest must fail.
    limited.rlim_cur = 6;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const bool appended = appendToRegularFile(path, {'5', '6', '7', '8'}, reason);
    // Starts exactly at the limit, where not even one byte fits.
    const bool appendedAtLimit = appendToRegularFile(path, {'9'}, reason);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Limit and signal are restored before the checks, so that a failing check cannot leave them
    // changed for later tests.
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(appended) << "two of four bytes fit";
    EXPECT_FALSE(appendedAtLimit);
    EXPECT_NE(reason.find("error 27 ("), std::string::npos) << reason; // EFBIG
    // The two bytes that fitted stay in the file; a failed append is not undone.
    EXPECT_EQ(readFile(path), "123456");
}

// Removing works on the name itself: a link goes without its target, a missing file counts as
// removed and a folder is refused.
TEST(AdminFiles, RemovingFilesAndLinks)
{
    TempDir dir;
    std::string reason;
    writeFile(dir.file("target"), "keep");
    writeFile(dir.file("gone"), "x");
    ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);

    EXPECT_TRUE(removeFile(dir.file("gone"), reason));
    EXPECT_NE(::access(dir.file("gone").c_str(), F_OK), 0);
    EXPECT_TRUE(removeFile(dir.file("missing"), reason)) << "nothing there counts as done";
    EXPECT_TRUE(removeFile(dir.file("link"), reason));
    EXPECT_EQ(readFile(dir.file("target")), "keep") << "the link goes, not what it points to";
    // The folder is empty, so it is refused for being a folder and not for its contents.
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
    EXPECT_FALSE(removeFile(dir.file("folder"), reason));
    EXPECT_FALSE(reason.empty());
}
