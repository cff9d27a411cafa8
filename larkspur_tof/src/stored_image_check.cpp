/*
 * Decides whether an image file still holds the bytes recorded for it, and what pixels its header
 * declares. check_stored_images spreads the files over threads, and check_stored_image takes each
 * through opening, size, reading and checksum, returning at the first step that fails. Only bytes
 * that pass them all reach header_layout, which hands them to png_layout or tiff_layout by their
 * first bytes. The header readers work on untyped bytes, so each length is tested before the bytes
 * it covers are read.
 */
#include "stored_image_check.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <libdeflate.h>

#include "image_file.hpp"
#include "parallel.hpp"

namespace larkspur_tof {

namespace {

constexpr std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

std::uint32_t big_endian_32(const std::uint8_t* bytes) {
    // Each byte is widened before its shift, as a byte of 0x80 or more shifted by 24 would
    // overflow a signed int. The bytes 00 00 02 80 give 640.
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

std::uint16_t little_endian_16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

std::uint32_t little_endian_32(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

// Expects the signature to be checked already. The 33 bytes are the 8 of the signature and the
// whole IHDR chunk: 4 of length, 4 of type, 13 of data and 4 of CRC.
std::optional<PixelLayout> png_layout(std::span<const std::uint8_t> data) {
    // The signature, then IHDR: length, type, width, height, bit depth, colour type.
    if (data.size() < 33 || std::memcmp(data.data() + 12, "IHDR", 4) != 0) return std::nullopt;
    const std::uint32_t width = big_endian_32(data.data() + 16);
    const std::uint32_t height = big_endian_32(data.data() + 20);
    const std::uint8_t bits = data[24];
    const std::uint8_t colour = data[25];
    // Colour type 0 is grayscale and 2 is RGB; palette and alpha images get no layout.
    if (colour == 0 && (bits == 8 || bits == 16)) return PixelLayout{height, width, 1, bits};
    if (colour == 2 && bits == 8) return PixelLayout{height, width, 3, 8};
    return std::nullopt;
}

// The SHORT and LONG values of a TIFF directory's fields, by tag.
using TiffFields = std::map<std::uint16_t, std::vector<std::uint32_t>>;

// Reads the first directory only, and needs at least 8 bytes, which tiff_layout ensures. A
// directory or a SHORT or LONG value that runs past the end rejects the whole header.
std::optional<TiffFields> tiff_fields(std::span<const std::uint8_t> data) {
    // Held in 64 bits so that the sums below cannot wrap for any 32-bit offset or count in the
    // file.
    const std::uint64_t directory = little_endian_32(data.data() + 4);
    if (directory + 2 > data.size()) return std::nullopt;
    const std::size_t count = little_endian_16(data.data() + directory);
    // Two bytes of count, then 12 per entry: a directory at 8 with 10 entries needs 8 + 2 + 120 =
    // 130 bytes.
    if (directory + 2 + 12 * count > data.size()) return std::nullopt;
    TiffFields fields;
    for (std::size_t entry = 0; entry < count; ++entry) {
        const std::uint8_t* field = data.data() + directory + 2 + 12 * entry;
        const std::uint16_t type = little_endian_16(field + 2);
        if (type != 3 && type != 4) continue;  // SHORT, LONG
        const std::uint64_t size = type == 3 ? 2 : 4;
        const std::uint64_t values = little_endian_32(field + 4);
        std::uint64_t where = static_cast<std::uint64_t>(field + 8 - data.data());
        // Up to 4 bytes of values sit in the entry itself; more are stored elsewhere and the entry
        // holds their offset. One SHORT of BitsPerSample is inline, while the three of an RGB
        // image take 6 bytes and are not.
        if (values * size > 4) where = little_endian_32(field + 8);
        if (where + values * size > data.size()) return std::nullopt;
        // The entry is made even for a count of zero, leaving an empty list that single_value
        // refuses instead of using the default. A repeated tag adds to the same list.
        std::vector<std::uint32_t>& read = fields[little_endian_16(field)];
        for (std::uint64_t value = 0; value < values; ++value) {
            const std::uint8_t* at = data.data() + where + value * size;
            read.push_back(type == 3 ? little_endian_16(at) : little_endian_32(at));
        }
    }
    return fields;
}

// The one value of a field that holds the same value for every sample, or its default.
std::optional<std::uint32_t> single_value(const TiffFields& fields, std::uint16_t tag, std::uint32_t fallback) {
    const auto found = fields.find(tag);
    if (found == fields.end()) return fallback;
    const std::vector<std::uint32_t>& values = found->second;
    // RGB bits of 8, 8, 8 give 8, while 8, 8, 16 have no single value.
    if (values.empty() || std::any_of(values.begin(), values.end(), [&](auto value) { return value != values[0]; }))
        return std::nullopt;
    return values[0];
}

std::optional<PixelLayout> tiff_layout(std::span<const std::uint8_t> data) {
    // Big-endian samples are not the native type of the readers that decode these images.
    if (data.size() < 8 || std::memcmp(data.data(), "II*\0", 4) != 0) return std::nullopt;
    const std::optional<TiffFields> fields = tiff_fields(data);
    // Width and height have no default, so their absence ends here and the fallback of 0 below is
    // not used for them.
    if (!fields || !fields->contains(256) || !fields->contains(257)) return std::nullopt;  // ImageWidth, ImageLength
    const auto samples = single_value(*fields, 277, 1);                                    // SamplesPerPixel
    const auto bits = single_value(*fields, 258, 1);                                       // BitsPerSample
    const auto format = single_value(*fields, 339, 1);                                     // SampleFormat: unsigned
    const auto width = single_value(*fields, 256, 0);
    const auto height = single_value(*fields, 257, 0);
    if (!samples || !bits || !format || !width || !height || *format != 1) return std::nullopt;
    if ((*samples == 1 && (*bits == 8 || *bits == 16)) || (*samples == 3 && *bits == 8))
        return PixelLayout{*height, *width, *samples, *bits};
    return std::nullopt;
}

}  // namespace

std::optional<PixelLayout> header_layout(std::span<const std::uint8_t> data) {
    if (data.size() >= sizeof png_signature && std::memcmp(data.data(), png_signature, sizeof png_signature) == 0)
        return png_layout(data);
    return tiff_layout(data);
}

StoredImageCheck check_stored_image(const StoredImage& image) {
    const OpenedImageFile opened = open_image_file(image.path);
    switch (opened.outcome) {
        case ImageFileOutcome::regular_file: break;
        // A path with a NUL byte cannot name a file, so it is reported like a missing one.
        case ImageFileOutcome::nul_in_path: return {.outcome = StoredOutcome::cannot_open, .error_number = ENOENT};
        case ImageFileOutcome::cannot_open:
            return {.outcome = StoredOutcome::cannot_open, .error_number = opened.error_number};
        case ImageFileOutcome::symbolic_link: return {.outcome = StoredOutcome::symbolic_link};
        case ImageFileOutcome::not_regular: return {.outcome = StoredOutcome::not_regular, .mode = opened.mode};
        case ImageFileOutcome::cannot_read:
            return {.outcome = StoredOutcome::cannot_read, .error_number = opened.error_number};
    }
    // Compared before reading, so a file of the wrong size costs no read and the buffer is sized
    // by the record.
    if (opened.size != image.size) return {.outcome = StoredOutcome::size_differs, .size = opened.size};

    // One byte past the recorded size, so that a file that grew since its
    // status was taken shows.
    thread_local std::vector<std::uint8_t> bytes;
    // With 1000 bytes recorded the buffer takes 1001; a read of 1001 or of 900 then fails the
    // second size test. The vector keeps its capacity for this thread's next image.
    bytes.resize(image.size + 1);
    const BytesRead read = read_into(opened.file, bytes);
    if (read.error_number != 0) return {.outcome = StoredOutcome::cannot_read, .error_number = read.error_number};
    bytes.resize(read.size);
    if (bytes.size() != image.size) return {.outcome = StoredOutcome::size_differs, .size = bytes.size()};
    if (libdeflate_crc32(0, bytes.data(), bytes.size()) != image.crc32)
        return {.outcome = StoredOutcome::checksum_differs, .size = image.size};
    // The layout may be empty even for a whole file, when its header is none of the known forms.
    return {.outcome = StoredOutcome::whole, .size = image.size, .layout = header_layout(bytes)};
}

std::vector<StoredImageCheck> check_stored_images(std::span<const StoredImage> images, unsigned threads) {
    // Sized before the threads start, so each call writes only its own element, with no lock, and
    // the order of the images is kept.
    std::vector<StoredImageCheck> checks(images.size());
    for_each_index(images.size(), threads, [&](std::size_t at) { checks[at] = check_stored_image(images[at]); });
    return checks;
}

}  // namespace larkspur_tof
