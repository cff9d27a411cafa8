/*
 * Joins the steps of loading, path choice, encoding and writing into the library's operations; the
 * presence of `formats` decides whether write_images uses the batch encoders or OpenCV's.
 */
#include "lib.hpp"

#include <unistd.h>

#include "failure.hpp"

namespace larkspur_tof {

TofImage read_raw_file(const std::string& path, const Interruption& interrupted) {
    if (!is_regular_file(path)) raise_failure(Failure{.kind = FailureKind::not_a_file, .path = path});
    return load_frame(path, interrupted);
}

TofImage load_frame(const std::string& path, const Interruption& interrupted) {
    return load_frame_file(path, interrupted).image;
}

StoredImages write_images(const TofImage& image, const ImagePaths& paths, GreyMapping mapping,
                          const WriteOptions& options) {
    if (options.source) refuse_source_as_output(paths, *options.source);
    if (const auto& formats = options.formats) {
        StoredImages stored;
        stored.depth = write_encoded_image(
            Image::depth, paths.depth, [&] { return encode_depth_file(image.depth, *formats); }, options.temp_tag,
            options.publish);
        try {
            stored.grey = write_encoded_image(
                Image::grey, paths.grey, [&] { return encode_grey_file(image.grey, mapping, *formats); },
                options.temp_tag, options.publish);
        } catch (...) {
            // Unpublished, `path` names the temporary file, which the caller will never learn of
            // once this throws. A published depth image stays in place when the grey one fails.
            if (!options.publish) ::unlink(stored.depth.path.c_str());
            throw;
        }
        return stored;
    }
    write_depth_image(image, paths.depth, options.temp_tag);
    write_grey_image(image, paths.grey, mapping, options.temp_tag);
    // Only the paths are filled in here; the other fields keep their defaults.
    return {.depth = {.path = paths.depth}, .grey = {.path = paths.grey}};
}

void convert_file(const std::string& source_path, GreyMapping mapping, const Interruption& interrupted) {
    // Worked out first, so a path without a parent fails before the file is read.
    const ImagePaths paths = image_paths_beside(source_path);
    const FrameFile frame = load_frame_file(source_path, interrupted);
    // The identity comes from the file as opened, so a source that is itself named "depth.tiff" or
    // "grey.png" is refused. `formats` stays unset, which selects OpenCV's encoders.
    write_images(frame.image, paths, mapping, {.source = frame.identity});
}

}  // namespace larkspur_tof
