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

// How grey values become 8-bit levels: |v * scale + offset|, rounded and
// saturated to 0..255.
struct GreyMapping {
    double scale = 1.0;
    double offset = 0.0;
};

// The 8-bit level of grey value `v` under `mapping`, computed the way the grey
// export computes it: saturated for every scale and offset, 0 for NaN.
std::uint8_t grey_level(std::uint16_t v, GreyMapping mapping);

// The level of every grey value 0..largest, entry v for value v, exactly as
// the grey export maps a plane whose largest value is `largest`.
std::vector<std::uint8_t> grey_levels(std::uint16_t largest, GreyMapping mapping);

// Write the images to `path` through replace_file, so a target holds either
// its old contents or the whole new image. `temp_tag` names the temporary
// files. A failed step fails with `opencv`, a path holding NUL with
// nul_in_path, a refused write with write_error.
void write_depth_image(const TofImage& image, const std::string& path, std::string_view temp_tag = default_temp_tag);
void write_grey_image(const TofImage& image, const std::string& path, GreyMapping mapping,
                      std::string_view temp_tag = default_temp_tag);

// What was written of an image: the file (the target, or the temporary file
// beside it when the caller publishes it later), its size and the CRC-32 of
// its bytes, computed from the encoded bytes before they were written.
struct StoredImage {
    std::string path;
    std::uint64_t size = 0;
    std::uint32_t crc32 = 0;
};

// Writes the bytes that `encode` makes of `image` to `path`, as the exports
// write theirs: a path holding NUL fails with nul_in_path before `encode`
// runs, a refused write with write_error; an exception of `encode` other
// than std::bad_alloc becomes an internal failure with its text. Unless
// `publish`, the bytes stay in the temporary file, whose path is returned.
using ImageEncoder = std::function<std::vector<std::uint8_t>()>;
StoredImage write_encoded_image(Image image, const std::string& path, const ImageEncoder& encode,
                                std::string_view temp_tag = default_temp_tag, bool publish = true);

}  // namespace larkspur_tof
