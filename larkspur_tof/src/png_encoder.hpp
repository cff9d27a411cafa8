// PNG files written directly: signature, IHDR, one IDAT holding a zlib stream
// made by libdeflate, IEND, each chunk with its CRC. Every row is filtered
// with Up, which suits images whose rows change little from one to the next
// and costs one subtraction per byte, where trying every filter on every row
// costs many.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace larkspur_tof {

// The PNG colour types this encoder writes.
enum class PngColour : std::uint8_t { grey = 0, rgb = 2 };

struct PngImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PngColour colour = PngColour::grey;
    std::uint8_t bit_depth = 8;  // 8 or 16
    // Rows top to bottom, samples interleaved, 16-bit samples big-endian as
    // PNG stores them: height * width * channels * bit_depth / 8 bytes.
    std::span<const std::uint8_t> samples;
};

// libdeflate's levels: 0 stores, 1 is fastest, 12 smallest.
inline constexpr int min_deflate_level = 0;
inline constexpr int max_deflate_level = 12;

// The zlib stream of `data` deflated at `level` with this thread's
// compressor, in a buffer of this thread's that the next call reuses. The
// TIFF encoder's strips are made so too. Fails as encode_png does.
std::span<const std::uint8_t> zlib_stream(std::span<const std::uint8_t> data, int level);

// The whole PNG file. Fails with an internal failure for an image whose
// sizes and samples disagree or a level outside 0..12, with `encoder` should
// libdeflate give no stream; std::bad_alloc when memory runs out.
std::vector<std::uint8_t> encode_png(const PngImage& image, int level);

}  // namespace larkspur_tof
