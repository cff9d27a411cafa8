#include "tof_image_decode.hpp"

#include <bit>
#include <cmath>
#include <string>

#include "failure.hpp"

namespace larkspur_tof {

static_assert(std::bit_cast<std::uint32_t>(depth_divisor) == 0x406635F4u);

namespace {

LineKind kind_of_line(std::size_t line) { return static_cast<LineKind>(line % 3); }

Plane& plane_of(TofImage& image, LineKind kind) {
    switch (kind) {
        case LineKind::coarse_depth: return image.depth;
        case LineKind::fine_depth: return image.fine_depth;
        case LineKind::grey: break;
    }
    return image.grey;
}

void append_whole_line(TofImage& image, SimdLevel level, std::size_t line, const std::uint8_t* bytes) {
    Plane& plane = plane_of(image, kind_of_line(line));
    const std::size_t used = plane.size();
    plane.resize(used + frame_columns);
    unpack_line(level, kind_of_line(line), bytes, plane.data() + used);
}

// The last line of an input whose length is not a multiple of 480: its whole
// groups are appended one by one, then the first missing byte fails the call.
void append_partial_line(TofImage& image, std::size_t line, std::span<const std::uint8_t> input) {
    Plane& plane = plane_of(image, kind_of_line(line));
    for (std::size_t group = 0; group < line_bytes / 6; ++group) {
        const std::size_t start = line * line_bytes + 6 * group;
        for (std::size_t position = start; position < start + 6; ++position) {
            if (position >= input.size()) {
                raise_failure("Index out of range: the frame input holds " + std::to_string(input.size()) +
                              " bytes, and byte " + std::to_string(position) + " is missing");
            }
        }
        std::uint16_t words[4];
        unpack_group(kind_of_line(line), input.data() + start, words);
        plane.insert(plane.end(), words, words + 4);
    }
}

}  // namespace

std::uint16_t combined_depth(std::uint16_t raw) {
    const float rounded = std::roundf(static_cast<float>(raw) / depth_divisor);
    if (!(rounded > 0.0f)) return 0;
    if (rounded >= 65535.0f) return 65535;
    return static_cast<std::uint16_t>(rounded);
}

namespace {

void combine_depth_at(SimdLevel level, TofImage& image) {
    if (image.depth.size() != image.fine_depth.size())
        raise_failure("Depth and fine depth are different length!");
    combine_depth_values(level, image.depth.data(), image.fine_depth.data(), image.depth.data(), image.depth.size());
}

}  // namespace

void combine_depth(TofImage& image) { combine_depth_at(best_simd_level(), image); }

void extract_info(TofImage& image) {
    if (image.grey.size() < plane_size) raise_failure("Image not decoded!");
    const std::uint16_t* info = image.grey.data() + info_position;
    image.info_byte_0 = static_cast<std::uint8_t>((info[0] & 0xFF) - 43);
    image.info_byte_1 = static_cast<std::uint8_t>((info[1] & 0xFF) - 43);
    image.info_word = static_cast<std::uint32_t>(info[2]) + 4096u * info[3];
}

TofImage decode_frame(std::span<const std::uint8_t> input) { return decode_frame_at(best_simd_level(), input); }

TofImage decode_frame_at(SimdLevel level, std::span<const std::uint8_t> input) {
    TofImage image = make_tof_image();
    const std::size_t whole_lines = input.size() / line_bytes;
    for (std::size_t line = 0; line < whole_lines; ++line)
        append_whole_line(image, level, line, input.data() + line * line_bytes);
    if (input.size() % line_bytes != 0) append_partial_line(image, whole_lines, input);
    combine_depth_at(level, image);
    extract_info(image);
    return image;
}

}  // namespace larkspur_tof
