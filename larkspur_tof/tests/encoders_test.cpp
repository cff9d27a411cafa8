// The PNG and TIFF encoders on their own, each file read back by OpenCV's
// decoders and its PNG chunks checked with zlib, which share no code with
// the encoders' libdeflate.
#include <gtest/gtest.h>
#include <zlib.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "failure.hpp"
#include "png_encoder.hpp"
#include "tiff_encoder.hpp"

namespace larkspur_tof {
namespace {

// The two flat patterns hold the lowest and the highest sample value; the gradient changes from
// each sample to the next, so a misplaced sample shows up.
enum class Pattern { gradient, zeros, maximum };

std::string pattern_name(Pattern pattern) {
    switch (pattern) {
        case Pattern::gradient: return "gradient";
        case Pattern::zeros: return "zeros";
        case Pattern::maximum: return "maximum";
    }
    // Reached only by a value outside the enumerators; with no default label in the switch, a
    // compiler can still warn when a new pattern is left out.
    return "?";
}

// Sample k of an image whose samples reach `largest`.
std::uint16_t sample_at(Pattern pattern, std::size_t k, std::uint32_t largest) {
    switch (pattern) {
        // The multiplier is odd, so neighbouring samples differ after the remainder, and k / 240
        // shifts the sequence a little every 240 samples. With largest 255, sample 1 is 7919 % 256
        // = 239 and sample 240 is 1900561 % 256 = 17. The remainder is at most largest, so the
        // cast loses nothing.
        case Pattern::gradient: return static_cast<std::uint16_t>((k * 7919 + k / 240) % (largest + 1));
        case Pattern::zeros: return 0;
        case Pattern::maximum: return static_cast<std::uint16_t>(largest);
    }
    return 0;
}

// Reads four bytes, most significant first, as PNG stores its lengths and checksums. There is no
// bounds check: the caller must make sure that at + 3 lies inside the vector.
std::uint32_t big_endian_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    // Each byte is widened to 32 unsigned bits before its shift; as a plain int, a first byte of
    // 0x80 or more would be shifted into the sign bit. The bytes 00 00 00 0D give 13.
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
           bytes[at + 3];
}

struct Chunk {
    std::string type;
    std::vector<std::uint8_t> data;
};

// The chunks after the signature, each CRC checked with zlib's crc32.
std::vector<Chunk> png_chunks(const std::vector<std::uint8_t>& file) {
    const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The size is tested first, so a file shorter than the signature is never read past its end.
    EXPECT_TRUE(file.size() >= 8 && std::equal(std::begin(signature), std::end(signature), file.begin()));
    std::vector<Chunk> chunks;
    // A chunk is four bytes of length, four of type, the data and four of CRC, so even an empty
    // one takes 12 bytes.
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::uint32_t length = big_endian_at(file, at);
        EXPECT_LE(at + 12 + length, file.size());
        // EXPECT_LE only records the failure, because ASSERT macros cannot be used in a function
        // that returns a value. This break is what keeps the reads below inside the file.
        if (at + 12 + length > file.size()) break;
        // The CRC covers the type and the data but not the length field, hence the start at at + 4
        // and the count of length + 4.
        const std::uint32_t crc = static_cast<std::uint32_t>(::crc32(0, file.data() + at + 4, length + 4));
        EXPECT_EQ(big_endian_at(file, at + 8 + length), crc) << "chunk at " << at;
        chunks.push_back({std::string(file.begin() + at + 4, file.begin() + at + 8),
                          std::vector<std::uint8_t>(file.begin() + at + 8, file.begin() + at + 8 + length)});
        at += 12 + length;
    }
    return chunks;
}

// One parameter set for encode_png; png_case_name turns it into both the test's name and its
// printed form.
struct PngCase {
    PngColour colour;
    std::uint8_t bit_depth;
    int level;
};

// GoogleTest allows only letters, digits and underscores here and wants each name to be unique:
// grey, 16 and 12 give grey16_level12.
std::string png_case_name(const PngCase& c) {
    return std::string(c.colour == PngColour::rgb ? "rgb" : "grey") + std::to_string(c.bit_depth) + "_level" +
           std::to_string(c.level);
}

// GoogleTest prints a case by its name, not by its bytes, whose padding holds
// no value.
void PrintTo(const PngCase& c, std::ostream* out) { *out << png_case_name(c); }

class PngEncoderTest : public ::testing::TestWithParam<PngCase> {};

// Builds each pattern as 16-bit values, packs them into the encoder's byte layout, then checks the
// file twice: chunk by chunk with zlib, and sample by sample through OpenCV.
TEST_P(PngEncoderTest, EveryPatternDecodesToItsSamplesWithSoundChunks) {
    const PngCase c = GetParam();
    constexpr std::uint32_t width = 240, height = 320;
    const std::size_t channels = c.colour == PngColour::rgb ? 3 : 1;
    const std::uint32_t largest = c.bit_depth == 16 ? 65535 : 255;
    for (Pattern pattern : {Pattern::gradient, Pattern::zeros, Pattern::maximum}) {
        SCOPED_TRACE(pattern_name(pattern));
        std::vector<std::uint16_t> values(std::size_t{width} * height * channels);
        for (std::size_t k = 0; k < values.size(); ++k)
            values[k] = sample_at(pattern, k, largest);
        std::vector<std::uint8_t> samples;
        for (std::uint16_t v : values) {
            // PNG keeps 16-bit samples high byte first: 0x1234 goes in as 0x12, 0x34. At 8 bits
            // only the low byte is pushed, which is the whole value since largest is 255.
            if (c.bit_depth == 16) samples.push_back(static_cast<std::uint8_t>(v >> 8));
            samples.push_back(static_cast<std::uint8_t>(v));
        }
        const std::vector<std::uint8_t> file = encode_png(
            {.width = width, .height = height, .colour = c.colour, .bit_depth = c.bit_depth, .samples = samples},
            c.level);

        const std::vector<Chunk> chunks = png_chunks(file);
        // The indexing below relies on this count, and so does the inflating, which takes chunk 1
        // as the entire compressed stream.
        ASSERT_EQ(chunks.size(), 3u);
        EXPECT_EQ(chunks[0].type, "IHDR");
        EXPECT_EQ(chunks[1].type, "IDAT");
        EXPECT_EQ(chunks[2].type, "IEND");
        EXPECT_TRUE(chunks[2].data.empty());
        // The zlib stream is whole: it inflates to exactly one filter byte,
        // Up, and one row of samples per row.
        const std::size_t row_bytes = samples.size() / height;
        // One spare byte lets a stream that is one byte too long inflate and then fail the exact
        // size check, instead of being cut off at the expected size.
        std::vector<std::uint8_t> inflated(height * (row_bytes + 1) + 1);
        uLongf inflated_size = inflated.size();
        ASSERT_EQ(::uncompress(inflated.data(), &inflated_size, chunks[1].data.data(), chunks[1].data.size()), Z_OK);
        ASSERT_EQ(inflated_size, height * (row_bytes + 1));
        for (std::uint32_t row = 0; row < height; ++row)
            ASSERT_EQ(inflated[row * (row_bytes + 1)], 2) << row;

        // The unchanged flag matters: the usual colour mode would turn grey or 16-bit images into
        // 8-bit BGR and hide the stored format.
        const cv::Mat decoded = cv::imdecode(file, cv::IMREAD_UNCHANGED);
        // A failed decode gives an empty matrix, so these assertions also stop the test before the
        // raw pixel data is read.
        ASSERT_EQ(decoded.rows, static_cast<int>(height));
        ASSERT_EQ(decoded.cols, static_cast<int>(width));
        ASSERT_EQ(decoded.channels(), static_cast<int>(channels));
        ASSERT_EQ(decoded.depth(), c.bit_depth == 16 ? CV_16U : CV_8U);
        for (std::size_t k = 0; k < values.size(); ++k) {
            // Samples are interleaved by pixel. For rgb, k = 3 is pixel 1, channel 0 (red), which
            // is found at 1 * 3 + 2 = 5 in the decoded data.
            const std::size_t pixel = k / channels, channel = k % channels;
            // OpenCV hands colour pixels over as BGR.
            const std::size_t at = pixel * channels + (channels == 3 ? 2 - channel : 0);
            const std::uint16_t got =
                c.bit_depth == 16 ? reinterpret_cast<const std::uint16_t*>(decoded.data)[at] : decoded.data[at];
            ASSERT_EQ(got, values[k]) << "sample " << k;
        }
    }
}

// Levels 0 and 12 are the outermost ones the encoder takes; RefusesMalformedImages tries the
// values just beyond them.
INSTANTIATE_TEST_SUITE_P(ColoursDepthsLevels, PngEncoderTest,
                         ::testing::Values(PngCase{PngColour::grey, 8, 2}, PngCase{PngColour::rgb, 8, 2},
                                           PngCase{PngColour::grey, 16, 1}, PngCase{PngColour::rgb, 8, 0},
                                           PngCase{PngColour::grey, 8, 12}, PngCase{PngColour::grey, 16, 12}),
                         [](const auto& info) { return png_case_name(info.param); });

// Twelve sample bytes fit a 4 by 3 image at the default colour and depth, and each case departs
// from a valid request.
TEST(PngEncoder, RefusesMalformedImages) {
    const std::vector<std::uint8_t> samples(12, 0);
    struct Case {
        const char* what;
        PngImage image;
        int level;
    };
    // The bit depth case is 3 by 2 so that two bytes per sample would also make 12 bytes; the
    // sample count then gives no reason to refuse it.
    const Case cases[] = {
        {"too few samples", {.width = 4, .height = 4, .samples = samples}, 1},
        {"too many samples", {.width = 2, .height = 2, .samples = samples}, 1},
        {"no width", {.width = 0, .height = 4, .samples = samples}, 1},
        {"bit depth 12", {.width = 3, .height = 2, .bit_depth = 12, .samples = samples}, 1},
        {"level 13", {.width = 4, .height = 3, .samples = samples}, 13},
        {"level -1", {.width = 4, .height = 3, .samples = samples}, -1},
    };
    for (const Case& c : cases)
        EXPECT_THROW(encode_png(c.image, c.level), InternalFailure) << c.what;
    // The matching size and a valid level pass, which shows that the refusals above come from what
    // each case changed.
    EXPECT_NO_THROW(encode_png({.width = 4, .height = 3, .samples = samples}, 1));
}

class TiffEncoderTest : public ::testing::TestWithParam<int> {};

// Samples are handed over as 16-bit values, with no byte packing by the test, and must come back
// equal in row order.
TEST_P(TiffEncoderTest, EveryPatternDecodesToItsSamples) {
    constexpr std::uint32_t width = 240, height = 320;
    for (Pattern pattern : {Pattern::gradient, Pattern::zeros, Pattern::maximum}) {
        SCOPED_TRACE(pattern_name(pattern));
        std::vector<std::uint16_t> values(std::size_t{width} * height);
        for (std::size_t k = 0; k < values.size(); ++k)
            values[k] = sample_at(pattern, k, 65535);
        const std::vector<std::uint8_t> file =
            encode_tiff({.width = width, .height = height, .samples = values}, GetParam());
        const cv::Mat decoded = cv::imdecode(file, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(decoded.type(), CV_16UC1);
        ASSERT_EQ(decoded.rows, static_cast<int>(height));
        ASSERT_EQ(decoded.cols, static_cast<int>(width));
        // The type and size assertions come first because this reads width * height 16-bit values
        // straight from the first row's pointer.
        ASSERT_TRUE(std::equal(values.begin(), values.end(), decoded.ptr<std::uint16_t>()));
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, TiffEncoderTest, ::testing::Values(0, 1, 6, 12));

// The count is in samples, not bytes: 4 by 4 needs 16 and only 12 are given, while 4 by 3 fits
// exactly and is accepted at level 1.
TEST(TiffEncoder, RefusesMalformedImages) {
    const std::vector<std::uint16_t> samples(12, 0);
    EXPECT_THROW(encode_tiff({.width = 4, .height = 4, .samples = samples}, 1), InternalFailure);
    EXPECT_THROW(encode_tiff({.width = 0, .height = 4, .samples = samples}, 1), InternalFailure);
    EXPECT_THROW(encode_tiff({.width = 4, .height = 3, .samples = samples}, 13), InternalFailure);
    EXPECT_NO_THROW(encode_tiff({.width = 4, .height = 3, .samples = samples}, 1));
}

}  // namespace
}  // namespace larkspur_tof
