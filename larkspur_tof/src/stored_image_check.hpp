// The check that verify makes of a dataset's image file: the file read whole
// without following a symbolic link or blocking on a FIFO, compared with the
// size and CRC-32 that the index recorded, and the pixel layout its header
// declares. Many files are checked on threads of their own; nothing here
// throws for a file, each outcome is a record.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tof_image_export.hpp"  // StoredImage: a file and the size and CRC-32 it was written with

namespace larkspur_tof {

// Rows, columns, samples per pixel and bits per sample of an image's pixels.
struct PixelLayout {
    std::uint32_t rows = 0;
    std::uint32_t columns = 0;
    std::uint32_t channels = 0;
    std::uint32_t bits = 0;

    friend bool operator==(const PixelLayout&, const PixelLayout&) = default;
};

// The layout that an image's header declares, for the layouts a conversion
// writes: an 8- or 16-bit grayscale or 8-bit RGB PNG, a little-endian TIFF of
// unsigned 8- or 16-bit grey or 8-bit RGB samples. Any other header, or bytes
// too short to hold one, give none: only decoding the pixels settles those.
std::optional<PixelLayout> header_layout(std::span<const std::uint8_t> data);

enum class StoredOutcome {
    whole,             // the recorded size and CRC-32
    cannot_open,       // error_number says why; ENOENT for a missing file
    symbolic_link,     // not followed
    not_regular,       // mode says what it is
    cannot_read,       // error_number says why
    size_differs,      // size is the file's
    checksum_differs,  // the recorded size, other bytes
};

struct StoredImageCheck {
    StoredOutcome outcome = StoredOutcome::whole;
    int error_number = 0;
    mode_t mode = 0;
    std::uint64_t size = 0;
    std::optional<PixelLayout> layout;  // of a whole file

    friend bool operator==(const StoredImageCheck&, const StoredImageCheck&) = default;
};

StoredImageCheck check_stored_image(const StoredImage& image);

// The checks of all `images` in their order, made on up to `threads` threads.
std::vector<StoredImageCheck> check_stored_images(std::span<const StoredImage> images, unsigned threads);

}  // namespace larkspur_tof
