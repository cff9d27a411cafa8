// The two images of a decoded frame as the batch face encodes them: the
// pixels of the depth and grey exports, turned 90 degrees clockwise (or as
// the sensor sees them), written by this project's PNG encoder and by libtiff
// in the formats a dataset asks for, instead of through OpenCV's encoders.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tof_image.hpp"
#include "tof_image_export.hpp"

namespace larkspur_tof {

enum class DepthFormat { tiff, png };

// small: deflate at levels that keep the files smaller than the exports'
// (depth 1, grey 2); fast: depth stored uncompressed, grey at level 1.
enum class Compression { small, fast };

// turned: a quarter clockwise, 240 wide and 320 high, as the exports store
// frames; sensor: 320 wide and 240 high, row r of the image row r of the frame.
enum class Orientation { turned, sensor };

struct ImageFormats {
    DepthFormat depth_format = DepthFormat::tiff;  // a 16-bit TIFF, or a 16-bit grayscale PNG
    int grey_channels = 3;                         // 3 equal channels as the grey export writes, or 1
    Compression compression = Compression::small;
    Orientation orientation = Orientation::turned;
    // 8: levels mapped from the grey values, as the grey export makes them;
    // 16: the grey values 0..4095 themselves in a 16-bit grayscale PNG, where
    // neither the mapping nor grey_channels applies.
    int grey_bits = 8;
};

// The file name extension of each image, dot included.
std::string_view depth_extension(const ImageFormats& formats);

// The file bytes of each image. Both require a whole plane (76800 values)
// and fail with not_decoded otherwise, with an internal failure for formats
// out of range, with `encoder` when an encoder fails; std::bad_alloc when
// memory runs out.
std::vector<std::uint8_t> encode_depth_file(const Plane& depth, const ImageFormats& formats);
std::vector<std::uint8_t> encode_grey_file(const Plane& grey, GreyMapping mapping, const ImageFormats& formats);

// The plane turned 90 degrees clockwise: 320 rows of 240, value 320 * r + c
// of the plane at row c, column 239 - r.
std::vector<std::uint16_t> turned_clockwise(const Plane& plane);

// The width and height of an image stored in `orientation`.
struct ImageSize {
    std::uint32_t width;
    std::uint32_t height;
};
ImageSize stored_size(Orientation orientation);

}  // namespace larkspur_tof
