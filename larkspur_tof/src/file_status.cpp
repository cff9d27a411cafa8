/*
 * Turns stat results into plain FileStatus values, for one path or many. A failed call is recorded
 * in its own entry's error_number, not thrown, so the other paths still get their status.
 */
#include "file_status.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "parallel.hpp"

namespace larkspur_tof {

namespace {

std::int64_t nanoseconds(const timespec& time) {
    // Widened before multiplying, so the product is 64-bit: 2 s and 5 ns give 2'000'000'005.
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

FileStatus file_status(const std::string& path, Links links) {
    // A path with a NUL in it names no file; the system call would see only its start.
    if (path.find('\0') != std::string::npos) return {.error_number = EINVAL};
    struct stat status;
    const int result = links == Links::follow ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status);
    // The other fields stay zero, so two paths that fail with the same error compare equal.
    if (result != 0) return {.error_number = errno};
    return {
        .mode = status.st_mode,
        .device = static_cast<std::uint64_t>(status.st_dev),
        .inode = static_cast<std::uint64_t>(status.st_ino),
        .size = static_cast<std::int64_t>(status.st_size),
        .mtime_ns = nanoseconds(status.st_mtim),
        .ctime_ns = nanoseconds(status.st_ctim),
    };
}

std::vector<FileStatus> file_statuses(std::span<const std::string> paths, Links links, unsigned threads) {
    // Sized before the threads start: each index writes its own element, which needs no lock and
    // keeps the order of `paths`.
    std::vector<FileStatus> statuses(paths.size());
    for_each_index(paths.size(), threads, [&](std::size_t at) { statuses[at] = file_status(paths[at], links); });
    return statuses;
}

}  // namespace larkspur_tof
