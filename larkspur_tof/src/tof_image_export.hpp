// The two image exports: the depth plane as a 16-bit TIFF and the grey plane
// as a scaled 8-bit three-channel PNG, both turned 90 degrees clockwise.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "failure.hpp"
#include "replace_file.hpp"
#include "tof_image.hpp"

namespace larkspur_tof {

// A failed OpenCV step: the code of the cv::Exception it threw (-99999 for any
// other exception, -5 for a path holding a NUL) and its message as valid UTF-8.
struct OpenCvError {
    std::int32_t code = 0;
    std::string message;
};

// `Error { code: C, message: "M" }`, the message as a quoted text.
std::string render_opencv_error(const OpenCvError& error);

// How grey values become 8-bit levels: |v * scale + offset|, rounded and
// saturated to 0..255.
struct GreyMapping {
    double scale = 1.0;
    double offset = 0.0;
};

// The file bytes of the two images, encoded in memory. They raise the failure
// of the step that went wrong.
std::vector<std::uint8_t> encode_depth_image(const TofImage& image);
std::vector<std::uint8_t> encode_grey_image(const TofImage& image, GreyMapping mapping);

// The 8-bit level of grey value `v` under `mapping`, computed the way the grey
// export computes it: saturated for every scale and offset, 0 for NaN.
std::uint8_t grey_level(std::uint16_t v, GreyMapping mapping);

// The level of every grey value 0..largest, entry v for value v, exactly as
// the grey export maps a plane whose largest value is `largest`.
std::vector<std::uint8_t> grey_levels(std::uint16_t largest, GreyMapping mapping);

// Write the images to `path` through replace_file, so a target holds either
// its old contents or the whole new image. `temp_tag` names the temporary files.
Outcome<Done> write_depth_image(const TofImage& image, const std::string& path,
                                std::string_view temp_tag = default_temp_tag);
Outcome<Done> write_grey_image(const TofImage& image, const std::string& path, GreyMapping mapping,
                               std::string_view temp_tag = default_temp_tag);

// The failure messages of the two write steps for `path`, with `error`.
std::string depth_write_message(const std::string& path, const OpenCvError& error);
std::string grey_write_message(const std::string& path, const OpenCvError& error);

// Writes the bytes that `encode` makes to `path` as the exports write theirs:
// a path holding a NUL, an exception of the encoder (code -2, its text) and a
// refused write each fail with `message_for` the path and the error.
using ImageEncoder = std::function<std::vector<std::uint8_t>()>;
using WriteMessage = std::string (*)(const std::string& path, const OpenCvError& error);
Outcome<Done> write_encoded_image(const std::string& path, const ImageEncoder& encode, WriteMessage message_for,
                                  std::string_view temp_tag = default_temp_tag);

}  // namespace larkspur_tof
