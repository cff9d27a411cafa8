// Decoding raw frame bytes into a TofImage.
#pragma once

#include <cstdint>
#include <span>

#include "decode_kernels.hpp"
#include "tof_image.hpp"

namespace larkspur_tof {

// Whether a decode keeps the fine nibbles once they are combined into depth.
enum class FinePlane { dropped, kept };

// Decodes the bytes of one raw frame into planes that share one allocation.
// Any length is accepted: an input that is not a whole number of lines fails
// with "Index out of range: ..." at its first missing byte, one whose coarse
// and fine lines differ in number with "Depth and fine depth are different
// length!", and one shorter than a frame with "Image not decoded!".
TofImage decode_frame(std::span<const std::uint8_t> bytes, FinePlane fine = FinePlane::dropped);

// decode_frame with the kernels of one level, so the levels can be compared
// on whole frames; decode_frame runs best_simd_level().
TofImage decode_frame_at(SimdLevel level, std::span<const std::uint8_t> bytes, FinePlane fine = FinePlane::dropped);

// Sets the information values from grey positions 76484 to 76487.
void extract_info(TofImage& image);

// Replaces every coarse value in `depth` with the combined depth value of
// coarse + fine. Fails when the two planes differ in length.
void combine_depth(TofImage& image);

}  // namespace larkspur_tof
