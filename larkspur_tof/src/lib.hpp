// The library's operations on files: loading a raw frame file, writing a
// frame's two images, and converting a frame file into "depth.tiff" and
// "grey.png" beside it. Each reports a failure as a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "failure.hpp"
#include "frame_images.hpp"
#include "replace_file.hpp"
#include "tof_image.hpp"
#include "tof_image_export.hpp"

namespace larkspur_tof {

// Asked when a signal has interrupted a blocking open or read of a source; an
// answer of true ends the load with an `interrupted` failure, false retries.
// A binding hands in the check of its own runtime (Python runs its signal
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

struct ImagePaths {
    std::string depth;  // the 16-bit TIFF
    std::string grey;   // the scaled 8-bit PNG
};

struct WriteOptions {
    std::string_view temp_tag = default_temp_tag;  // names the temporary files
    std::optional<FileIdentity> source;            // never written over, when given
    // The batch encoders in these formats; without, OpenCV's, whose bytes
    // convert_file keeps.
    std::optional<ImageFormats> formats;
};

// Fails with "Source must be file!" unless `path` names a regular file, then loads it.
Outcome<TofImage> read_raw_file(const std::string& path, const Interruption& interrupted = {});

// Reads the whole file, requires exactly one raw frame's bytes and decodes them.
Outcome<TofImage> load_frame(const std::string& path, const Interruption& interrupted = {});
Outcome<FrameFile> load_frame_file(const std::string& path, const Interruption& interrupted = {});

// Writes the depth image, then the grey image. Before anything is written,
// fails when either path names the source file itself.
Outcome<Done> write_images(const TofImage& image, const ImagePaths& paths, GreyMapping mapping,
                           const WriteOptions& options = {});

// Loads the frame and writes "depth.tiff", then "grey.png", into the directory
// that holds `source_path`.
Outcome<Done> convert_file(const std::string& source_path, GreyMapping mapping,
                           const Interruption& interrupted = {});

// --- The pieces of those operations, for tests and fuzzing. ---

// stat() following symbolic links says regular file; every failure means no.
bool is_regular_file(const std::string& path);

// An error of the operating system, by its error number.
struct OsError {
    int code = 0;
};

// A path refused before the operating system was asked.
struct InputError {
    std::string_view kind;
    std::string_view message;
};

// The interruption check asked for the read to end.
struct ReadInterrupted {};

using ReadError = std::variant<OsError, InputError, ReadInterrupted>;

struct FileContents {
    std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>> bytes;
    std::optional<ReadError> error;
    FileIdentity identity;              // of the opened file
    std::optional<std::uint64_t> size;  // its size, when it is a regular file
};

// Reads the file named by `path` to its end, but stops as soon as more than
// `limit` bytes have arrived, so an endless or huge file cannot exhaust memory.
FileContents read_whole_file(const std::string& path, std::size_t limit, const Interruption& interrupted = {});

// The name of the kind of an error number, "Uncategorized" for unlisted ones.
std::string_view error_kind_name(int code);

// `Os { code: C, kind: K, message: "T" }` or `Error { kind: K, message: "T" }`
// (an interrupted read has no rendering of its own and shows as EINTR).
std::string render_read_error(const ReadError& error);

// The directory that holds `source_path`, by text alone; nothing when the path
// has no parent (it is empty or the root). An empty result means the working directory.
std::optional<std::string> output_directory(std::string_view source_path);

// `directory` joined with `file_name` as the output paths are formed.
std::string join_output_path(std::string_view directory, std::string_view file_name);

}  // namespace larkspur_tof
