#include "png_encoder.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <string_view>

#include "failure.hpp"
#include "scratch_buffer.hpp"

namespace larkspur_tof {

namespace {

constexpr std::array<std::uint8_t, 8> png_signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::uint8_t up_filter = 2;

struct CompressorDeleter {
    void operator()(libdeflate_compressor* compressor) const noexcept { libdeflate_free_compressor(compressor); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

// A compressor's tables take a few hundred kilobytes; allocating them for
// every image would cost more page faults than the compression itself, so
// each thread keeps one per level it has used.
libdeflate_compressor& compressor_for(int level) {
    thread_local std::array<Compressor, max_deflate_level + 1> compressors;
    Compressor& compressor = compressors[static_cast<std::size_t>(level)];
    if (!compressor) {
        compressor.reset(libdeflate_alloc_compressor(level));
        if (!compressor) throw std::bad_alloc();
    }
    return *compressor;
}

std::size_t channels_of(PngColour colour) { return colour == PngColour::rgb ? 3 : 1; }

std::uint8_t* put_big_endian(std::uint8_t* out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        *out++ = static_cast<std::uint8_t>(value >> shift);
    return out;
}

constexpr std::size_t chunk_overhead = 12;  // length, type and CRC

// A chunk at `out`: its length, type and data, then the CRC of type and data.
std::uint8_t* put_chunk(std::uint8_t* out, std::string_view type, std::span<const std::uint8_t> data) {
    std::uint8_t* const type_start = put_big_endian(out, static_cast<std::uint32_t>(data.size()));
    std::uint8_t* const data_start = std::copy(type.begin(), type.end(), type_start);
    std::uint8_t* const crc_start = std::copy(data.begin(), data.end(), data_start);
    const std::size_t covered = static_cast<std::size_t>(crc_start - type_start);
    const auto crc = static_cast<std::uint32_t>(libdeflate_crc32(0, type_start, covered));
    return put_big_endian(crc_start, crc);
}

// The buffers of the encoders (scratch_buffer.hpp).
struct FilteredRows;
struct ZlibStream;

// Each row preceded by its filter byte, as the zlib stream must hold it.
std::span<const std::uint8_t> up_filtered(std::span<const std::uint8_t> samples, std::size_t row_bytes,
                                          std::size_t rows) {
    const std::span<std::uint8_t> filtered = scratch_buffer<std::uint8_t, FilteredRows>(rows * (row_bytes + 1));
    for (std::size_t row = 0; row < rows; ++row) {
        std::uint8_t* out = filtered.data() + row * (row_bytes + 1);
        const std::uint8_t* current = samples.data() + row * row_bytes;
        *out++ = up_filter;
        if (row == 0) {  // the row above the first counts as zeros
            std::copy(current, current + row_bytes, out);
            continue;
        }
        const std::uint8_t* above = current - row_bytes;
        for (std::size_t i = 0; i < row_bytes; ++i)
            out[i] = static_cast<std::uint8_t>(current[i] - above[i]);
    }
    return filtered;
}

}  // namespace

std::span<const std::uint8_t> zlib_stream(std::span<const std::uint8_t> data, int level) {
    if (level < min_deflate_level || level > max_deflate_level) raise_failure("the deflate level must be 0 to 12");
    libdeflate_compressor& compressor = compressor_for(level);
    const std::span<std::uint8_t> room =
        scratch_buffer<std::uint8_t, ZlibStream>(libdeflate_zlib_compress_bound(&compressor, data.size()));
    const std::size_t size = libdeflate_zlib_compress(&compressor, data.data(), data.size(), room.data(), room.size());
    // The bound makes room for any input; a zero would mean a broken library.
    if (size == 0) raise_failure(Failure{.kind = FailureKind::encoder, .write_step = "compressing with libdeflate"});
    return room.first(size);
}

std::vector<std::uint8_t> encode_png(const PngImage& image, int level) {
    if (level < min_deflate_level || level > max_deflate_level) raise_failure("the deflate level must be 0 to 12");
    if (image.bit_depth != 8 && image.bit_depth != 16) raise_failure("the bit depth must be 8 or 16");
    // PNG limits both sides to 2^31 - 1 and allows no empty image.
    if (image.width == 0 || image.height == 0 || image.width > 0x7FFFFFFF || image.height > 0x7FFFFFFF)
        raise_failure("a PNG image is 1 to 2^31 - 1 pixels wide and high");
    const std::size_t row_bytes = image.width * channels_of(image.colour) * (image.bit_depth / 8);
    if (image.samples.size() / row_bytes != image.height || image.samples.size() % row_bytes != 0)
        raise_failure("the samples do not fill the image");

    const std::span<const std::uint8_t> stream =
        zlib_stream(up_filtered(image.samples, row_bytes, image.height), level);
    if (stream.size() > 0x7FFFFFFF)
        raise_failure(Failure{.kind = FailureKind::encoder, .write_step = "compressing with libdeflate"});

    std::array<std::uint8_t, 13> header{};
    std::uint8_t* const after_size = put_big_endian(put_big_endian(header.data(), image.width), image.height);
    after_size[0] = image.bit_depth;
    after_size[1] = static_cast<std::uint8_t>(image.colour);
    // The rest stay 0: deflate, adaptive filtering, no interlace.

    std::vector<std::uint8_t> file(png_signature.size() + 3 * chunk_overhead + header.size() + stream.size());
    std::uint8_t* out = std::copy(png_signature.begin(), png_signature.end(), file.data());
    out = put_chunk(out, "IHDR", header);
    out = put_chunk(out, "IDAT", stream);
    put_chunk(out, "IEND", {});
    return file;
}

}  // namespace larkspur_tof
