// The status of many files at once: each kind of entry, with links followed
// and not, and the order of the results on any number of threads.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "file_status.hpp"
#include "test_support.hpp"

namespace larkspur_tof {
namespace {

using testing::TemporaryDirectory;
using testing::write_file;

// What the system's own stat or lstat says of the path, as a FileStatus.
FileStatus system_status(const std::string& path, Links links) {
    // stat and lstat differ just for a link at the end of the path. errno is read straight after
    // the failing call, and the other fields keep their defaults, which is also the form a failed
    // file_status must have.
    struct stat status;
    if ((links == Links::follow ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status)) != 0)
        return {.error_number = errno};
    // The LL factor makes the product 64 bits wide. A time of 2 s and 5 ns becomes 2'000'000'005.
    return {
        .mode = status.st_mode,
        .device = status.st_dev,
        .inode = status.st_ino,
        .size = status.st_size,
        .mtime_ns = status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec,
        .ctime_ns = status.st_ctim.tv_sec * 1'000'000'000LL + status.st_ctim.tv_nsec,
    };
}

struct EntryCase {
    const char* name;
    const char* entry;
    Links links;
    int error_number;  // expected; 0 where the status is the system's
    mode_t type;       // S_IFMT of the status where there is one
    // -1 where the size is left to the file system, as for a directory, or follows from the
    // temporary path, as for a link. The size check is then skipped.
    std::int64_t size;
};

class FileStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::vector<std::uint8_t> bytes(1234, 7);
        write_file(directory.file("frame.raw"), bytes);
        write_file(directory.file("empty.png"), {});
        std::filesystem::create_symlink(directory.file("frame.raw"), directory.file("link.raw"));
        // gone.raw is not created, so following this link ends in ENOENT while the link itself has
        // a status.
        std::filesystem::create_symlink(directory.file("gone.raw"), directory.file("dangling.raw"));
        std::filesystem::create_directory(directory.file("folder"));
        // A fatal failure in SetUp keeps the test body from running without the FIFO.
        ASSERT_EQ(::mkfifo(directory.file("fifo.png").c_str(), 0600), 0);
    }

    TemporaryDirectory directory;
};

const EntryCase entry_cases[] = {
    {"regular", "frame.raw", Links::follow, 0, S_IFREG, 1234},
    {"regular_not_followed", "frame.raw", Links::not_followed, 0, S_IFREG, 1234},
    {"empty", "empty.png", Links::not_followed, 0, S_IFREG, 0},
    {"link_followed", "link.raw", Links::follow, 0, S_IFREG, 1234},
    {"link_not_followed", "link.raw", Links::not_followed, 0, S_IFLNK, -1},
    {"dangling_link_followed", "dangling.raw", Links::follow, ENOENT, 0, 0},
    {"dangling_link_not_followed", "dangling.raw", Links::not_followed, 0, S_IFLNK, -1},
    {"missing", "gone.raw", Links::follow, ENOENT, 0, 0},
    {"below_a_file", "frame.raw/x.png", Links::not_followed, ENOTDIR, 0, 0},
    {"directory", "folder", Links::not_followed, 0, S_IFDIR, -1},
    {"fifo", "fifo.png", Links::not_followed, 0, S_IFIFO, 0},
};

TEST_F(FileStatusTest, EachKindOfEntry) {
    for (const EntryCase& entry : entry_cases) {
        SCOPED_TRACE(entry.name);
        const std::string path = directory.file(entry.entry);
        const FileStatus status = file_status(path, entry.links);
        EXPECT_EQ(status.error_number, entry.error_number);
        if (entry.error_number != 0) {
            // The whole status is compared, so a failure must leave no mode, size or time behind
            // beside its error number.
            EXPECT_EQ(status, FileStatus{.error_number = entry.error_number});
            continue;
        }
        EXPECT_EQ(status.mode & S_IFMT, entry.type);
        if (entry.size >= 0) {
            EXPECT_EQ(status.size, entry.size);
        }
        // This covers what the table cannot state: device, inode, permissions and times. Nothing
        // touches the entry between the two calls, so the times agree to the nanosecond.
        EXPECT_EQ(status, system_status(path, entry.links));
    }
}

TEST_F(FileStatusTest, PathWithNulNamesNoFile) {
    // Cut at the NUL, the path would name frame.raw, which exists. A status without an error would
    // therefore show that the NUL went unnoticed.
    const std::string path = directory.file("frame.raw") + std::string(1, '\0') + "more";
    EXPECT_EQ(file_status(path, Links::follow), FileStatus{.error_number = EINVAL});
}

TEST_F(FileStatusTest, ManyPathsInOrderOnAnyNumberOfThreads) {
    std::vector<std::string> paths;
    std::vector<FileStatus> expected;
    // 40 rounds of 11 entries give 440 paths. A shift by one place would show: index 1 is
    // frame.raw, index 2 empty.png.
    for (int round = 0; round < 40; ++round) {
        for (const EntryCase& entry : entry_cases) {
            paths.push_back(directory.file(entry.entry));
            // entry.links is ignored here because file_statuses takes one choice for the whole
            // batch.
            expected.push_back(file_status(paths.back(), Links::not_followed));
        }
    }
    // Zero threads must still give every result, and with the empty list each thread count exceeds
    // the number of paths.
    for (const unsigned threads : {0u, 1u, 3u, 64u}) {
        EXPECT_EQ(file_statuses(paths, Links::not_followed, threads), expected) << threads << " threads";
        EXPECT_TRUE(file_statuses({}, Links::follow, threads).empty());
    }
}

}  // namespace
}  // namespace larkspur_tof
