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

namespace larkspur_tof {

namespace {

// The file as libtiff writes it: it seeks back to patch offsets, so writes
// land at a position that may lie before the end.
struct MemoryFile {
    std::vector<std::uint8_t> bytes;
    std::size_t position = 0;
    std::string error;  // libtiff's first error message
};

MemoryFile& file_of(thandle_t handle) { return *static_cast<MemoryFile*>(handle); }

tmsize_t read_memory(thandle_t handle, void* into, tmsize_t size) {
    MemoryFile& file = file_of(handle);
    const std::size_t available = file.position < file.bytes.size() ? file.bytes.size() - file.position : 0;
    const std::size_t count = std::min(static_cast<std::size_t>(size), available);
    std::memcpy(into, file.bytes.data() + file.position, count);
    file.position += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t write_memory(thandle_t handle, void* from, tmsize_t size) {
    MemoryFile& file = file_of(handle);
    const std::size_t count = static_cast<std::size_t>(size);
    if (file.bytes.size() < file.position + count) file.bytes.resize(file.position + count);
    std::memcpy(file.bytes.data() + file.position, from, count);
    file.position += count;
    return size;
}

toff_t seek_memory(thandle_t handle, toff_t offset, int whence) {
    MemoryFile& file = file_of(handle);
    const std::size_t base = whence == SEEK_CUR ? file.position : whence == SEEK_END ? file.bytes.size() : 0;
    file.position = base + static_cast<std::size_t>(offset);
    return static_cast<toff_t>(file.position);
}

int close_memory(thandle_t) { return 0; }
toff_t size_of_memory(thandle_t handle) { return static_cast<toff_t>(file_of(handle).bytes.size()); }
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

    MemoryFile file;
    file.bytes.reserve(image.samples.size_bytes() / 2 + 1024);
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
            (!compressed ||
             (TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) && TIFFSetField(t, TIFFTAG_ZIPQUALITY, level)));
        if (!tagged) libtiff_failed(file, "setting a tag");
        // The predictor works in place, so libtiff gets a copy of the samples.
        std::vector<std::uint16_t> strip(image.samples.begin(), image.samples.end());
        const auto strip_bytes = static_cast<tmsize_t>(strip.size() * sizeof(std::uint16_t));
        if (TIFFWriteEncodedStrip(t, 0, strip.data(), strip_bytes) != strip_bytes)
            libtiff_failed(file, "writing the strip");
        if (!TIFFWriteDirectory(t)) libtiff_failed(file, "writing the directory");
    }
    if (!file.error.empty()) libtiff_failed(file, "closing the image");
    return std::move(file.bytes);
}

}  // namespace larkspur_tof
