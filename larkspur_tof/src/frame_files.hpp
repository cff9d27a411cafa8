// Reading raw frame files: the whole file into one buffer, at most one byte
// past a frame, and the frame decoded from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tof_image.hpp"

namespace larkspur_tof {

// Asked when a signal has interrupted a blocking open or read of a source; an
// answer of true ends the read with an `interrupted` failure, false retries.
// A face hands in the check of its own runtime (Python runs its signal
// handlers there), so the library itself knows nothing of it.
using Interruption = std::function<bool()>;

// Which file a path named when it was opened, symbolic links followed.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// A loaded frame and the file it came from.
struct FrameFile {
    TofImage image;
    FileIdentity identity;
};

struct FileContents {
    std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>> bytes;
    FileIdentity identity;              // of the opened file
    std::optional<std::uint64_t> size;  // its size, when it is a regular file
};

// stat() following symbolic links says regular file; every failure means no.
bool is_regular_file(const std::string& path);

// Reads the file named by `path` to its end, but stops as soon as more than
// `limit` bytes have arrived, so an endless or huge file cannot exhaust
// memory. Fails with nul_in_path, read_error or interrupted.
FileContents read_whole_file(const std::string& path, std::size_t limit, const Interruption& interrupted = {});

// Reads the whole file, requires exactly one raw frame's bytes (wrong_size)
// and decodes them.
FrameFile load_frame_file(const std::string& path, const Interruption& interrupted = {});

}  // namespace larkspur_tof
