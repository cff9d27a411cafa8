#include "tiff_encoder.hpp"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "failure.hpp"
#include "png_encoder.hpp"
#include "scratch_buffer.hpp"

namespace larkspur_tof {

namespace {

// The buffers of the encoder (scratch_buffer.hpp).
struct FileBytes;
struct StripDifferences;

// The file as libtiff writes it: it seeks back to patch offsets, so writes
// land at a position that may lie before the end. Its bytes are the first
// `size` of a buffer of this thread's, which only grows.
struct MemoryFile {
    std::span<std::uint8_t> room;
    std::size_t size = 0;
    std::size_t position = 0;
    std::string error;  // libtiff's first error message
};

MemoryFile& file_of(thandle_t handle) { return *static_cast<MemoryFile*>(handle); }

tmsize_t read_memory(thandle_t handle, void* into, tmsize_t size) {
    MemoryFile& file = file_of(handle);
    const std::size_t available = file.position < file.size ? file.size - file.position : 0;
    const std::size_t count = std::min(static_cast<std::size_t>(size), available);
    std::memcpy(into, file.room.data() + file.position, count);
    file.position += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t write_memory(thandle_t handle, void* from, tmsize_t size) {
    MemoryFile& file = file_of(handle);
    const std::size_t count = static_cast<std::size_t>(size);
    const std::size_t end = file.position + count;
    if (file.room.size() < end) {
        // Grown to twice what is needed, keeping what was written.
        const std::span<std::uint8_t> grown = scratch_buffer<std::uint8_t, FileBytes>(2 * end);
        file.room = grown;
    }
    // Bytes skipped by a seek past the end read as zeros, as in a file.
    if (file.position > file.size) std::memset(file.room.data() + file.size, 0, file.position - file.size);
    std::memcpy(file.room.data() + file.position, from, count);
    file.position = end;
    file.size = std::max(file.size, end);
    return size;
}

toff_t seek_memory(thandle_t handle, toff_t offset, int whence) {
    MemoryFile& file = file_of(handle);
    const std::size_t base = whence == SEEK_CUR ? file.position : whence == SEEK_END ? file.size : 0;
    file.position = base + static_cast<std::size_t>(offset);
    return static_cast<toff_t>(file.position);
}

int close_memory(thandle_t) { return 0; }
toff_t size_of_memory(thandle_t handle) { return static_cast<toff_t>(file_of(handle).size); }
int map_nothing(thandle_t, void**, toff_t*) { return 0; }
void unmap_nothing(thandle_t, void*, toff_t) {}

// Keeps libtiff's first error for the exception, where the default handler
// would print it.
int keep_error(TIFF*, void* user_data, const char* module, const char* format, va_list arguments) {
    MemoryFile& file = *static_cast<MemoryFile*>(user_data);
    if (file.error.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, arguments);
        file.error = std::string(module ? module : "libtiff") + ": " + text;
    }
    return 1;
}

int ignore_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct OptionsDeleter {
    void operator()(TIFFOpenOptions* options) const noexcept { TIFFOpenOptionsFree(options); }
};
struct TiffCloser {
    void operator()(TIFF* tiff) const noexcept { TIFFClose(tiff); }
};

// The strip as a file stores it: the samples themselves for `level` 0;
// otherwise each row's differences from left to right (the horizontal
// predictor, the first sample of a row kept), deflated. libtiff would
// deflate the strip itself, but with a compressor of its own for each
// image, whose half a megabyte of tables the C library hands back to the
// system when it is freed: its pages would be faulted in for every image.
std::span<const std::uint8_t> stored_strip(const TiffImage& image, int level) {
    if (level == 0) return {reinterpret_cast<const std::uint8_t*>(image.samples.data()), image.samples.size_bytes()};
    const std::span<std::uint16_t> differences = scratch_buffer<std::uint16_t, StripDifferences>(image.samples.size());
    for (std::size_t row = 0; row < image.height; ++row) {
        const std::uint16_t* in = image.samples.data() + row * image.width;
        std::uint16_t* out = differences.data() + row * image.width;
        out[0] = in[0];
        for (std::size_t column = 1; column < image.width; ++column)
            out[column] = static_cast<std::uint16_t>(in[column] - in[column - 1]);
    }
    return zlib_stream({reinterpret_cast<const std::uint8_t*>(differences.data()), differences.size_bytes()}, level);
}

[[noreturn]] void libtiff_failed(const MemoryFile& file, const char* step) {
    Failure failure{.kind = FailureKind::encoder};
    failure.write_step = step;
    failure.detail = file.error;
    raise_failure(std::move(failure));
}

}  // namespace

std::vector<std::uint8_t> encode_tiff(const TiffImage& image, int level) {
    if (level < 0 || level > 12) raise_failure("the deflate level must be 0 to 12");
    if (image.width == 0 || image.height == 0 ||
        image.samples.size() != std::size_t{image.width} * std::size_t{image.height})
        raise_failure("the samples do not fill the image");

    const std::span<const std::uint8_t> strip = stored_strip(image, level);
    // Room for the strip and the directory, which libtiff writes after it.
    MemoryFile file{.room = scratch_buffer<std::uint8_t, FileBytes>(strip.size() + 4096)};
    const std::unique_ptr<TIFFOpenOptions, OptionsDeleter> options(TIFFOpenOptionsAlloc());
    if (!options) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), keep_error, &file);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignore_warning, nullptr);
    {
        const std::unique_ptr<TIFF, TiffCloser> tiff(TIFFClientOpenExt("memory", "w", &file, read_memory, write_memory,
                                                                       seek_memory, close_memory, size_of_memory,
                                                                       map_nothing, unmap_nothing, options.get()));
        if (!tiff) libtiff_failed(file, "opening the image");
        TIFF* t = tiff.get();
        const bool compressed = level > 0;
        const bool tagged =
            TIFFSetField(t, TIFFTAG_IMAGEWIDTH, image.width) && TIFFSetField(t, TIFFTAG_IMAGELENGTH, image.height) &&
            TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16) && TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) &&
            TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1) &&
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
            TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, image.height) &&
            TIFFSetField(t, TIFFTAG_COMPRESSION, compressed ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE) &&
            (!compressed || TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL));
        if (!tagged) libtiff_failed(file, "setting a tag");
        // The strip goes in as it is stored; libtiff writes it and the tags that describe it.
        const auto bytes = static_cast<tmsize_t>(strip.size());
        if (TIFFWriteRawStrip(t, 0, const_cast<std::uint8_t*>(strip.data()), bytes) != bytes)
            libtiff_failed(file, "writing the strip");
        if (!TIFFWriteDirectory(t)) libtiff_failed(file, "writing the directory");
    }
    if (!file.error.empty()) libtiff_failed(file, "closing the image");
    return std::vector<std::uint8_t>(file.room.begin(), file.room.begin() + static_cast<std::ptrdiff_t>(file.size));
}

}  // namespace larkspur_tof
