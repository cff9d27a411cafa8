// Builds raw frame bytes from readable plane values, so fixtures say what a
// frame holds instead of spelling out packed bytes.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "tof_image.hpp"

namespace larkspur_tof::testing {

// The twelve-bit words of every line, by row: the coarse-depth words, the
// fine-depth words (nibble in bits 8-11) and the grey words.
struct FrameWords {
    std::vector<std::uint16_t> coarse = std::vector<std::uint16_t>(plane_size);
    std::vector<std::uint16_t> fine = std::vector<std::uint16_t>(plane_size);
    std::vector<std::uint16_t> grey = std::vector<std::uint16_t>(plane_size);
};

// Packs 320 twelve-bit words into one 480-byte line: each 6-byte group, read
// as a 48-bit little-endian number, holds word i at bits 12i to 12i + 11.
inline void pack_line(const std::uint16_t* words, std::uint8_t* line) {
    for (std::size_t group = 0; group < line_bytes / 6; ++group) {
        std::uint64_t packed = 0;
        for (std::size_t i = 0; i < 4; ++i)
            packed |= std::uint64_t(words[4 * group + i] & 0x0FFF) << (12 * i);
        for (std::size_t i = 0; i < 6; ++i)
            line[6 * group + i] = std::uint8_t(packed >> (8 * i));
    }
}

inline std::vector<std::uint8_t> pack_frame(const FrameWords& words) {
    std::vector<std::uint8_t> bytes(raw_frame_size);
    for (std::size_t row = 0; row < frame_rows; ++row) {
        const std::size_t first = row * frame_columns;
        pack_line(&words.coarse[first], &bytes[(3 * row) * line_bytes]);
        pack_line(&words.fine[first], &bytes[(3 * row + 1) * line_bytes]);
        pack_line(&words.grey[first], &bytes[(3 * row + 2) * line_bytes]);
    }
    return bytes;
}

}  // namespace larkspur_tof::testing
