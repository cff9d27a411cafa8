// The library's operations: reading a raw frame file, writing a frame's two
// images, and converting a frame file into "depth.tiff" and "grey.png" beside
// it. Each fails by raising an InternalFailure (failure.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "frame_files.hpp"
#include "frame_images.hpp"
#include "output_paths.hpp"
#include "replace_file.hpp"
#include "tof_image.hpp"
#include "tof_image_export.hpp"

namespace larkspur_tof {

struct WriteOptions {
    std::string_view temp_tag = default_temp_tag;  // names the temporary files
    std::optional<FileIdentity> source;            // never written over, when given
    // The batch encoders in these formats; without, OpenCV's, whose bytes
    // convert_file keeps.
    std::optional<ImageFormats> formats;
    // Whether the images are renamed into place; otherwise they are left in
    // their temporary files for the caller to publish.
    bool publish = true;
};

// The two images as written (with the batch encoders: their sizes and CRCs).
struct StoredImages {
    StoredImage depth;
    StoredImage grey;
};

// Fails with not_a_file unless `path` names a regular file, then loads it.
TofImage read_raw_file(const std::string& path, const Interruption& interrupted = {});

// Reads the whole file, requires exactly one raw frame's bytes and decodes them.
TofImage load_frame(const std::string& path, const Interruption& interrupted = {});

// Writes the depth image, then the grey image. Before anything is written,
// fails when either path names the source file itself. Unpublished images
// are written with the batch encoders only; when the grey image fails, the
// depth image's temporary file goes too.
StoredImages write_images(const TofImage& image, const ImagePaths& paths, GreyMapping mapping,
                          const WriteOptions& options = {});

// Loads the frame and writes "depth.tiff", then "grey.png", into the directory
// that holds `source_path`.
void convert_file(const std::string& source_path, GreyMapping mapping, const Interruption& interrupted = {});

}  // namespace larkspur_tof
