// The status of many files at once, as a resumed conversion asks it of every
// frame it may skip: the identity of a source file and whether each of its
// images is a regular file of the recorded size. On threads of their own,
// as the calls wait on the kernel, not on each other.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace larkspur_tof {

struct FileStatus {
    int error_number = 0;  // why there is no status; 0 where there is
    mode_t mode = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;

    friend bool operator==(const FileStatus&, const FileStatus&) = default;
};

enum class Links { follow, not_followed };

// stat (or lstat, where links are not followed) of one path.
FileStatus file_status(const std::string& path, Links links);

// The status of every path, in order, taken on up to `threads` threads.
std::vector<FileStatus> file_statuses(std::span<const std::string> paths, Links links, unsigned threads);

}  // namespace larkspur_tof
