#include "frame_images.hpp"

#include <algorithm>
#include <span>

#include "failure.hpp"
#include "png_encoder.hpp"
#include "scratch_buffer.hpp"
#include "tiff_encoder.hpp"

namespace larkspur_tof {

namespace {

// The deflate levels, chosen on the sample frame (bench/encoders_benchmark.py):
// higher levels make the depth image no smaller than level 1 and take up to
// twice its time; for the grey image level 2 is 16% smaller than level 1
// (three channels) and 1.1 to 1.7 times its time. Level 0 stores.
int depth_deflate_level(Compression compression) { return compression == Compression::small ? 1 : 0; }
int grey_deflate_level(Compression compression) { return compression == Compression::small ? 2 : 1; }

void require_whole_plane(const Plane& plane) {
    if (plane.size() != plane_size) raise_failure(Failure{.kind = FailureKind::not_decoded});
}

// The buffers of the encoders here (scratch_buffer.hpp).
struct TurnedValues;
struct ImageSamples;

// Writes the plane turned 90 degrees clockwise to `turned`: value 320 * r + c
// is the plane's at row c, column 239 - r.
void turn_clockwise(const Plane& plane, std::span<std::uint16_t> turned) {
    require_whole_plane(plane);
    // Walking the plane row by row writes one column of the turned image.
    for (std::size_t r = 0; r < frame_rows; ++r) {
        const std::uint16_t* row = plane.data() + r * frame_columns;
        std::uint16_t* column = turned.data() + (frame_rows - 1 - r);
        for (std::size_t c = 0; c < frame_columns; ++c)
            column[c * frame_rows] = row[c];
    }
}

// The plane's values in the order an image in `orientation` stores them: the
// plane itself, or turned in this thread's buffer.
std::span<const std::uint16_t> stored_values(const Plane& plane, Orientation orientation) {
    require_whole_plane(plane);
    if (orientation != Orientation::turned) return {plane.data(), plane.size()};
    const std::span<std::uint16_t> turned = scratch_buffer<std::uint16_t, TurnedValues>(plane_size);
    turn_clockwise(plane, turned);
    return turned;
}

void check_formats(const ImageFormats& formats) {
    if (formats.grey_channels != 1 && formats.grey_channels != 3) raise_failure("a grey image has 1 or 3 channels");
    if (formats.grey_bits != 8 && formats.grey_bits != 16) raise_failure("a grey image has 8 or 16 bits");
}

// PNG keeps 16-bit samples big-endian.
std::span<const std::uint8_t> big_endian_bytes(std::span<const std::uint16_t> values) {
    const std::span<std::uint8_t> bytes = scratch_buffer<std::uint8_t, ImageSamples>(2 * values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(values[i] >> 8);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(values[i]);
    }
    return bytes;
}

// A 16-bit grayscale PNG of the values, as the depth image in PNG and the
// 16-bit grey image both store them.
std::vector<std::uint8_t> encode_png16(std::span<const std::uint16_t> values, ImageSize size, int level) {
    const std::span<const std::uint8_t> samples = big_endian_bytes(values);
    return encode_png(
        {.width = size.width, .height = size.height, .colour = PngColour::grey, .bit_depth = 16, .samples = samples},
        level);
}

}  // namespace

std::string_view depth_extension(const ImageFormats& formats) {
    return formats.depth_format == DepthFormat::png ? ".png" : ".tiff";
}

ImageSize stored_size(Orientation orientation) {
    constexpr auto columns = static_cast<std::uint32_t>(frame_columns);
    constexpr auto rows = static_cast<std::uint32_t>(frame_rows);
    return orientation == Orientation::turned ? ImageSize{rows, columns} : ImageSize{columns, rows};
}

std::vector<std::uint16_t> turned_clockwise(const Plane& plane) {
    require_whole_plane(plane);
    std::vector<std::uint16_t> turned(plane_size);
    turn_clockwise(plane, turned);
    return turned;
}

std::vector<std::uint8_t> encode_depth_file(const Plane& depth, const ImageFormats& formats) {
    const std::span<const std::uint16_t> values = stored_values(depth, formats.orientation);
    const ImageSize size = stored_size(formats.orientation);
    if (formats.depth_format == DepthFormat::png) {
        return encode_png16(values, size, depth_deflate_level(formats.compression));
    }
    return encode_tiff({.width = size.width, .height = size.height, .samples = values},
                       depth_deflate_level(formats.compression));
}

std::vector<std::uint8_t> encode_grey_file(const Plane& grey, GreyMapping mapping, const ImageFormats& formats) {
    check_formats(formats);
    const std::span<const std::uint16_t> values = stored_values(grey, formats.orientation);
    const ImageSize size = stored_size(formats.orientation);
    if (formats.grey_bits == 16) {
        return encode_png16(values, size, grey_deflate_level(formats.compression));
    }
    const std::uint16_t largest = *std::max_element(values.begin(), values.end());
    const std::vector<std::uint8_t> levels = grey_levels(largest, mapping);
    const auto channels = static_cast<std::size_t>(formats.grey_channels);
    const std::span<std::uint8_t> samples = scratch_buffer<std::uint8_t, ImageSamples>(values.size() * channels);
    for (std::size_t i = 0; i < values.size(); ++i)
        std::fill_n(samples.data() + channels * i, channels, levels[values[i]]);
    return encode_png({.width = size.width,
                       .height = size.height,
                       .colour = channels == 3 ? PngColour::rgb : PngColour::grey,
                       .bit_depth = 8,
                       .samples = samples},
                      grey_deflate_level(formats.compression));
}

}  // namespace larkspur_tof
