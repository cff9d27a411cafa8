// Decoding raw frame bytes into a TofImage.
#pragma once

#include <cstdint>
#include <span>

#include "decode_kernels.hpp"
#include "tof_image.hpp"

namespace larkspur_tof {

// Decodes the bytes of one raw frame. Any length is accepted: an input that is
// not a whole number of lines fails with "Index out of range: ..." at its
// first missing byte, and one shorter than a frame with "Image not decoded!".
TofImage decode_frame(std::span<const std::uint8_t> bytes);

// decode_frame with the kernels of one level, so the levels can be compared
// on whole frames; decode_frame runs best_simd_level().
TofImage decode_frame_at(SimdLevel level, std::span<const std::uint8_t> bytes);

// Sets the information values from grey positions 76484 to 76487.
void extract_info(TofImage& image);

// Replaces every coarse value in `depth` with the combined depth value of
// coarse + fine. Fails when the two planes differ in length.
void combine_depth(TofImage& image);

// The combination of one raw 16-bit depth value: raw / 3.597043 in single
// precision, rounded half away from zero. The definition every fast path must equal.
std::uint16_t combined_depth(std::uint16_t raw);

}  // namespace larkspur_tof
