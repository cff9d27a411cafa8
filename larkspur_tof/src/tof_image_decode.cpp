#include "tof_image_decode.hpp"

#include <bit>
#include <string>

#include "failure.hpp"

namespace larkspur_tof {

static_assert(std::bit_cast<std::uint32_t>(depth_divisor) == 0x406635F4u);

namespace {

// Line k of the input is a coarse-depth, fine-depth or grey line as k mod 3
// is 0, 1 or 2, so of `lines` lines each kind has this many.
struct LineCounts {
    std::size_t coarse, fine, grey;
};

LineCounts line_counts(std::size_t lines) { return {(lines + 2) / 3, (lines + 1) / 3, lines / 3}; }

// An input that ends inside a line misses every byte from its end on; the
// record being built would be dropped with the failure, so nothing is decoded.
void require_whole_lines(std::span<const std::uint8_t> input) {
    if (input.size() % line_bytes != 0) raise_failure(Failure{.kind = FailureKind::partial_line, .size = input.size()});
}

void require_equal_depth_lengths(const Plane& depth, const Plane& fine_depth) {
    if (depth.size() != fine_depth.size()) raise_failure(Failure{.kind = FailureKind::depth_lines_differ});
}

}  // namespace

void combine_depth(TofImage& image) {
    require_equal_depth_lengths(image.depth, image.fine_depth);
    combine_depth_values(best_simd_level(), image.depth.data(), image.fine_depth.data(), image.depth.data(),
                         image.depth.size());
}

void extract_info(TofImage& image) {
    if (image.grey.size() < plane_size) raise_failure(Failure{.kind = FailureKind::not_decoded});
    const std::uint16_t* info = image.grey.data() + info_position;
    image.info_byte_0 = static_cast<std::uint8_t>((info[0] & 0xFF) - 43);
    image.info_byte_1 = static_cast<std::uint8_t>((info[1] & 0xFF) - 43);
    image.info_word = static_cast<std::uint32_t>(info[2]) + 4096u * info[3];
}

TofImage decode_frame(std::span<const std::uint8_t> input, FinePlane fine) {
    return decode_frame_at(best_simd_level(), input, fine);
}

TofImage decode_frame_at(SimdLevel level, std::span<const std::uint8_t> input, FinePlane fine) {
    require_whole_lines(input);
    const LineCounts lines = line_counts(input.size() / line_bytes);
    if (lines.coarse != lines.fine) raise_failure(Failure{.kind = FailureKind::depth_lines_differ});

    // One allocation for every plane, left unfilled: each value is written once.
    const std::size_t depth_values = lines.coarse * frame_columns;
    const std::size_t grey_values = lines.grey * frame_columns;
    const std::size_t fine_values = fine == FinePlane::kept ? depth_values : 0;
    const auto block = Plane::allocate(depth_values + grey_values + fine_values);
    TofImage image;
    image.depth = Plane(block, 0, depth_values);
    image.grey = Plane(block, depth_values, grey_values);
    image.fine_depth = Plane(block, depth_values + grey_values, fine_values);

    for (std::size_t row = 0; row < lines.coarse; ++row) {
        const std::uint8_t* coarse_line = input.data() + 3 * row * line_bytes;
        const bool has_grey = row < lines.grey;
        decode_row(level, coarse_line, coarse_line + line_bytes, has_grey ? coarse_line + 2 * line_bytes : nullptr,
                   image.depth.data() + row * frame_columns,
                   fine_values ? image.fine_depth.data() + row * frame_columns : nullptr,
                   has_grey ? image.grey.data() + row * frame_columns : nullptr);
    }
    extract_info(image);
    return image;
}

}  // namespace larkspur_tof
