// The library operations behind the module's functions: loading a raw frame
// file, and converting one into "depth.tiff" and "grey.png".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tof_image.hpp"

namespace larkspur_tof {

// Fails with "Source must be file!" unless `path` names a regular file, then loads it.
TofImage read_raw_file(const std::string& path);

// Reads the whole file, requires exactly one raw frame's bytes and decodes them.
TofImage load_frame(const std::string& path);

// Loads the frame and writes "depth.tiff", then "grey.png" (|v * beta + alpha|),
// into the directory that holds `source_path`.
void convert_file(const std::string& source_path, double alpha, double beta);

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

using ReadError = std::variant<OsError, InputError>;

struct FileContents {
    std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>> bytes;
    std::optional<ReadError> error;
};

// Reads the file named by `path` to its end, but stops as soon as more than
// `limit` bytes have arrived, so an endless or huge file cannot exhaust memory.
FileContents read_whole_file(const std::string& path, std::size_t limit);

// The name of the kind of an error number, "Uncategorized" for unlisted ones.
std::string_view error_kind_name(int code);

// `Os { code: C, kind: K, message: "T" }` or `Error { kind: K, message: "T" }`.
std::string render_read_error(const ReadError& error);

// The directory that holds `source_path`, by text alone; nothing when the path
// has no parent (it is empty or the root). An empty result means the working directory.
std::optional<std::string> output_directory(std::string_view source_path);

// `directory` joined with `file_name` as the output paths are formed.
std::string join_output_path(std::string_view directory, std::string_view file_name);

}  // namespace larkspur_tof
