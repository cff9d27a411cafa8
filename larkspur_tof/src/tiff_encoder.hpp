// TIFF files of 16-bit grey pixels, made in memory: one strip, Adobe deflate
// with the horizontal predictor, or no compression at all. The strip is
// deflated here by libdeflate, with the compressor the PNG encoder keeps for
// the thread, and libtiff writes the file around it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace larkspur_tof {

struct TiffImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<const std::uint16_t> samples;  // rows top to bottom, width * height values
};

// The whole TIFF file, deflated at `level` (libdeflate's levels, 1 fastest
// to 12 smallest), or uncompressed for 0.
// Fails with an internal failure for an image whose sizes and samples
// disagree or a level outside 0..12, with `encoder` (libtiff's message and
// the step) when libtiff fails; std::bad_alloc when memory runs out. libtiff
// writes nothing to standard error on the way.
std::vector<std::uint8_t> encode_tiff(const TiffImage& image, int level);

}  // namespace larkspur_tof
