// Reading raw frame files. The batch face reads every frame through
// read_frame_at: one positioned read of a regular file opened without
// blocking. The module larkspur reads the whole file, whatever it is, and
// decodes it (load_frame_file).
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

// A regular file as its frame was read from it: fstat of the descriptor the
// bytes came from, so a later stat tells whether the file has changed since.
struct SourceStatus {
    FileIdentity identity;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
};

// A frame read by read_frame_at and the file as it was read.
struct SourceFrame {
    TofImage image;
    SourceStatus source;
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

// Reads and decodes the frame that `path` holds: the whole file, which must
// be exactly one frame, or with `stream_index` the frame at that place of a
// stream file of frames back to back. The file is opened without blocking, so
// a FIFO never stalls the read, asked for its status, read with one pread
// and closed. Fails with nul_in_path; read_error for a file that cannot be
// opened or read (a directory reads as EISDIR); not_a_file for any other file
// that is not regular; wrong_size for a whole file of another size, or one
// that changed size while it was read; frame_missing for a stream file that
// no longer holds the frame.
SourceFrame read_frame_at(const std::string& path, std::optional<std::uint64_t> stream_index = std::nullopt);

// Reads the whole file, requires exactly one raw frame's bytes (wrong_size)
// and decodes them.
FrameFile load_frame_file(const std::string& path, const Interruption& interrupted = {});

}  // namespace larkspur_tof
