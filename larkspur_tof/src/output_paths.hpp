// Where a frame's images go: the directory that holds the source, the two
// image paths in it, and the rule that no image path names the source itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "frame_files.hpp"

namespace larkspur_tof {

struct ImagePaths {
    std::string depth;  // the 16-bit TIFF
    std::string grey;   // the scaled 8-bit PNG
};

// The directory that holds `source_path`, by text alone; nothing when the path
// has no parent (it is empty or the root). An empty result means the working directory.
std::optional<std::string> output_directory(std::string_view source_path);

// `directory` joined with `file_name` as the output paths are formed.
std::string join_output_path(std::string_view directory, std::string_view file_name);

// "depth.tiff" and "grey.png" in the directory that holds `source_path`;
// fails with no_output_directory when it has none.
ImagePaths image_paths_beside(std::string_view source_path);

// Fails with source_is_output, before anything is written, when either image
// path names the file `source` (links followed), the depth image's first.
void refuse_source_as_output(const ImagePaths& paths, const FileIdentity& source);

}  // namespace larkspur_tof
