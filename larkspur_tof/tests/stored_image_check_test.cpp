// verify's check of a dataset's image: the layout each written image's
// header declares, headers that only decoding settles, and the outcome of
// each way a file can differ from what the index recorded.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <libdeflate.h>

#include "frame_images.hpp"
#include "stored_image_check.hpp"
#include "test_support.hpp"

namespace larkspur_tof {

// GoogleTest finds this overload by argument-dependent lookup in the type's own namespace. That
// lookup does not reach into an unnamed namespace, so the function has to stay outside the one
// below. Rows are printed before columns.
void PrintTo(const PixelLayout& layout, std::ostream* out) {
    *out << layout.rows << "x" << layout.columns << "x" << layout.channels << " of " << layout.bits << " bits";
}

namespace {

using testing::TemporaryDirectory;
using testing::write_file;

using Bytes = std::vector<std::uint8_t>;

// Every layout a conversion writes, with the one its files declare.
struct WrittenCase {
    const char* name;
    ImageFormats formats;
    PixelLayout depth;
    PixelLayout grey;
};

// With no options set, an image comes out turned, 320 rows by 240 columns; the sensor orientation
// gives 240 by 320. Depth is one channel of 16 bits in each case. Grey is three channels of 8 bits
// unless one channel is asked for, and 16-bit grey has one channel even where grey_channels is not
// set.
const WrittenCase written_cases[] = {
    {"tiff_rgb_turned", {}, {320, 240, 1, 16}, {320, 240, 3, 8}},
    {"tiff_grey_sensor_fast",
     {.grey_channels = 1, .compression = Compression::fast, .orientation = Orientation::sensor},
     {240, 320, 1, 16},
     {240, 320, 1, 8}},
    {"png_rgb_sensor",
     {.depth_format = DepthFormat::png, .orientation = Orientation::sensor},
     {240, 320, 1, 16},
     {240, 320, 3, 8}},
    {"png_16_bit_grey", {.depth_format = DepthFormat::png, .grey_bits = 16}, {320, 240, 1, 16}, {320, 240, 1, 16}},
    {"tiff_16_bit_grey_fast",
     {.compression = Compression::fast, .grey_bits = 16},
     {320, 240, 1, 16},
     {320, 240, 1, 16}},
};

// Cases print by name: GoogleTest would otherwise print their bytes, padding included.
void PrintTo(const WrittenCase& written, std::ostream* out) { *out << written.name; }

class WrittenLayoutTest : public ::testing::TestWithParam<WrittenCase> {};

TEST_P(WrittenLayoutTest, HeadersDeclareThePixelsWritten) {
    const WrittenCase& written = GetParam();
    // A flat plane is enough, since only the declared layout is compared and not the pixels.
    const Plane plane(plane_size, 100);
    // An empty optional is unequal to any layout, so a header that settles nothing fails here too.
    EXPECT_EQ(header_layout(encode_depth_file(plane, written.formats)), written.depth);
    EXPECT_EQ(header_layout(encode_grey_file(plane, GreyMapping{}, written.formats)), written.grey);
}

// The generator turns each case's name into part of the test's name, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Formats, WrittenLayoutTest, ::testing::ValuesIn(written_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Builds the 33 bytes up to the end of the IHDR chunk: signature, chunk length and type, then its
// fields. The chunk's checksum stays zero, so the layouts expected from these bytes hold only
// while header_layout does not verify it.
Bytes png_header(std::uint32_t width, std::uint32_t height, std::uint8_t bits, std::uint8_t colour) {
    Bytes bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    // Width goes before height, most significant byte first: a width of 4 becomes 0, 0, 0, 4.
    for (const std::uint32_t value : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    // The first three zeros are the compression, filter and interlace methods; the last four fill
    // the checksum's place.
    bytes.insert(bytes.end(), {bits, colour, 0, 0, 0, 0, 0, 0, 0});
    return bytes;
}

// A little-endian TIFF header and first directory of SHORT fields, each value held in its entry.
Bytes tiff_header(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& fields, bool big_endian = false) {
    // The last four header bytes give the directory's offset, 8, which is where the entry count
    // lands next.
    Bytes bytes = big_endian ? Bytes{'M', 'M', 0, 42, 0, 0, 0, 8} : Bytes{'I', 'I', 42, 0, 8, 0, 0, 0};
    // Writes in the file's byte order; the cast keeps the low eight bits. 256 becomes 0, 1 in
    // little-endian and 1, 0 in big-endian.
    auto put16 = [&](std::uint16_t value) {
        bytes.push_back(static_cast<std::uint8_t>(big_endian ? value >> 8 : value));
        bytes.push_back(static_cast<std::uint8_t>(big_endian ? value : value >> 8));
    };
    put16(static_cast<std::uint16_t>(fields.size()));
    for (const auto& [tag, value] : fields) {
        put16(tag);
        put16(3);
        // The count of one value is a 32-bit number written as two halves, so the half holding the
        // 1 changes place with the byte order.
        put16(big_endian ? 0 : 1);
        put16(big_endian ? 1 : 0);
        // A SHORT sits in the first two bytes of the four-byte value field in either byte order,
        // so the padding follows it.
        put16(value);
        put16(0);
    }
    // A next-directory offset of zero ends the chain of directories.
    bytes.insert(bytes.end(), 4, 0);
    return bytes;
}

// Takes its own copy to shorten. The size must not exceed the input's, or resize would pad with
// zeros instead.
Bytes cut(Bytes bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

struct HeaderCase {
    const char* name;
    Bytes data;
    // Empty where the header alone must not settle the layout.
    std::optional<PixelLayout> layout;
};

// The builders take width first and PixelLayout takes rows first, so 4 by 3 is expected as {3, 4};
// unequal sides expose a swap.
std::vector<HeaderCase> header_cases() {
    // The cuts fall at chosen places. 30 bytes of PNG lose only the end of the checksum, yet
    // nothing may be settled. 20 bytes of TIFF end inside the first entry, which spans bytes 10 to
    // 21, and 9 bytes end inside the entry count.
    return {
        {"png_grey_8", png_header(4, 3, 8, 0), PixelLayout{3, 4, 1, 8}},
        {"png_grey_16", png_header(4, 3, 16, 0), PixelLayout{3, 4, 1, 16}},
        {"png_rgb_8", png_header(4, 3, 8, 2), PixelLayout{3, 4, 3, 8}},
        {"png_rgb_16", png_header(4, 3, 16, 2), std::nullopt},
        {"png_palette", png_header(4, 3, 8, 3), std::nullopt},
        {"png_grey_alpha", png_header(4, 3, 8, 4), std::nullopt},
        {"png_grey_4_bits", png_header(4, 3, 4, 0), std::nullopt},
        {"png_cut_in_its_header", cut(png_header(4, 3, 8, 0), 30), std::nullopt},
        {"png_without_ihdr_first",
         [] {
             Bytes b = png_header(4, 3, 8, 0);
             // Byte 12 is the first letter of the chunk type, so the signature stays valid and
             // only the IHDR name is broken.
             b[12] = 'X';
             return b;
         }(),
         std::nullopt},
        {"tiff_grey_16", tiff_header({{256, 4}, {257, 3}, {258, 16}}), PixelLayout{3, 4, 1, 16}},
        {"tiff_grey_8", tiff_header({{256, 4}, {257, 3}, {258, 8}, {277, 1}}), PixelLayout{3, 4, 1, 8}},
        {"tiff_without_bits_is_one_bit", tiff_header({{256, 4}, {257, 3}}), std::nullopt},
        {"tiff_big_endian", tiff_header({{256, 4}, {257, 3}, {258, 16}}, true), std::nullopt},
        {"tiff_signed", tiff_header({{256, 4}, {257, 3}, {258, 16}, {339, 2}}), std::nullopt},
        {"tiff_two_samples", tiff_header({{256, 4}, {257, 3}, {258, 8}, {277, 2}}), std::nullopt},
        {"tiff_without_width", tiff_header({{257, 3}, {258, 16}}), std::nullopt},
        {"tiff_directory_cut_short", cut(tiff_header({{256, 4}, {257, 3}, {258, 16}}), 20), std::nullopt},
        {"tiff_directory_past_the_end", cut(tiff_header({{256, 4}}), 9), std::nullopt},
        {"header_only", Bytes{'I', 'I', 42, 0}, std::nullopt},
        {"neither", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0}, std::nullopt},
        {"empty", Bytes{}, std::nullopt},
    };
}

void PrintTo(const HeaderCase& header, std::ostream* out) { *out << header.name; }

class HeaderLayoutTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderLayoutTest, OnlyTheLayoutsAConversionWritesAreSettled) {
    EXPECT_EQ(header_layout(GetParam().data), GetParam().layout);
}

INSTANTIATE_TEST_SUITE_P(Headers, HeaderLayoutTest, ::testing::ValuesIn(header_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A plain TEST may share this name, because the parameterized suite is registered as
// Headers/HeaderLayoutTest.
TEST(HeaderLayoutTest, EveryCutOfAWrittenImageIsReadWithinItsBytes) {
    // Under the sanitizers, a read past the cut shows; without them, no cut settles a layout it cannot see.
    for (const Bytes& whole :
         {encode_depth_file(Plane(plane_size, 5), {}),
          encode_grey_file(Plane(plane_size, 5), GreyMapping{}, {.depth_format = DepthFormat::png})}) {
        // Steps grow with the size: each length from 0 to 8 is tried, then 10, 12, 14, 16, 19 and
        // so on, dense where the headers lie.
        for (std::size_t size = 0; size < whole.size(); size += 1 + size / 8) {
            // A separate allocation of exactly this size lets a sanitizer notice an overrun, which
            // a view into the whole image would hide.
            const Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
            const std::optional<PixelLayout> layout = header_layout(part);
            if (layout) {
                EXPECT_EQ(layout, header_layout(whole)) << size;
            }
        }
    }
}

class StoredImageCheckTest : public ::testing::Test {
protected:
    TemporaryDirectory directory;
    const Bytes image = encode_grey_file(Plane(plane_size, 7), GreyMapping{}, {});
    // Records the size and CRC-32 of the unaltered image under any name, whatever the file of that
    // name really holds.
    StoredImage recorded(const std::string& name) const {
        return {directory.file(name), image.size(),
                static_cast<std::uint32_t>(libdeflate_crc32(0, image.data(), image.size()))};
    }
};

TEST_F(StoredImageCheckTest, EachOutcome) {
    write_file(directory.file("whole.png"), image);
    Bytes flipped = image;
    // One changed bit keeps the size and is certain to change a CRC-32, so only the checksum can
    // tell.
    flipped[image.size() / 2] ^= 4;
    write_file(directory.file("flipped.png"), flipped);
    write_file(directory.file("longer.png"), [&] {
        Bytes b = image;
        b.push_back(0);
        return b;
    }());
    // The target is intact, so following the link would report a whole image instead of
    // symbolic_link.
    std::filesystem::create_symlink(directory.file("whole.png"), directory.file("link.png"));
    std::filesystem::create_directory(directory.file("folder.png"));
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here; a check
    // that waited would hang the test.
    ASSERT_EQ(::mkfifo(directory.file("fifo.png").c_str(), 0600), 0);

    // Fields left out here and in the cases below keep their defaults, including the outcome of an
    // intact file.
    const StoredImageCheck whole{.size = image.size(), .layout = PixelLayout{320, 240, 3, 8}};
    struct Case {
        const char* name;
        StoredImageCheck expected;
    };
    const Case cases[] = {
        {"whole.png", whole},
        {"flipped.png", {.outcome = StoredOutcome::checksum_differs, .size = image.size()}},
        {"longer.png", {.outcome = StoredOutcome::size_differs, .size = image.size() + 1}},
        {"missing.png", {.outcome = StoredOutcome::cannot_open, .error_number = ENOENT}},
        {"link.png", {.outcome = StoredOutcome::symbolic_link}},
        {"folder.png", {.outcome = StoredOutcome::not_regular, .mode = S_IFDIR}},
        {"fifo.png", {.outcome = StoredOutcome::not_regular, .mode = S_IFIFO}},
    };
    std::vector<StoredImage> images;
    for (const Case& c : cases)
        images.push_back(recorded(c.name));
    // Seven files are shared among no requested threads, one, fewer than the files and more than
    // the files; results must keep the order of the images each time.
    for (const unsigned threads : {0u, 1u, 3u, 64u}) {
        const std::vector<StoredImageCheck> checks = check_stored_images(images, threads);
        // Must stop the test on a mismatch, since the loop indexes cases by position in checks.
        ASSERT_EQ(checks.size(), std::size(cases));
        for (std::size_t at = 0; at < checks.size(); ++at) {
            StoredImageCheck check = checks[at];
            check.mode &= S_IFMT;  // the kind of file; its permissions follow the umask
            EXPECT_EQ(check, cases[at].expected) << cases[at].name << " on " << threads << " threads";
        }
    }
    EXPECT_TRUE(check_stored_images({}, 2).empty());
}

TEST_F(StoredImageCheckTest, AFileOfAnotherSizeIsNotReadAtAll) {
    // An unreadable file of the wrong size is told by its size: nothing is read.
    write_file(directory.file("short.png"), Bytes(image.begin(), image.begin() + 100));
    ::chmod(directory.file("short.png").c_str(), 0);
    const StoredImageCheck check = check_stored_image(recorded("short.png"));
    // Root normally bypasses permission bits, so the open succeeds and the size of 100 is
    // reported. For other users the open itself fails with EACCES.
    if (::geteuid() == 0) {
        EXPECT_EQ(check, (StoredImageCheck{.outcome = StoredOutcome::size_differs, .size = 100}));
    } else {
        EXPECT_EQ(check, (StoredImageCheck{.outcome = StoredOutcome::cannot_open, .error_number = EACCES}));
    }
}

TEST_F(StoredImageCheckTest, AFileWithANulInItsPathIsNotOpened) {
    // The NUL is added as a counted string, because appending a "\0" literal would add nothing. A
    // C-string call would see only the path before it, which names another file.
    const StoredImageCheck check = check_stored_image({directory.file("a") + std::string(1, '\0') + "b", 1, 0});
    EXPECT_EQ(check.outcome, StoredOutcome::cannot_open);
}

}  // namespace
}  // namespace larkspur_tof
