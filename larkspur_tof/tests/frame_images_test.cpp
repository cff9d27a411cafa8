// The batch face's images against the exports' own: for every format, the
// same pixels as write_depth_image and write_grey_image write through OpenCV.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame_images.hpp"
#include "test_support.hpp"

namespace larkspur_tof {
namespace {

using testing::record_of;
using testing::TemporaryDirectory;

// The parameter is a plain function pointer, so a lambda passed here must capture nothing.
Plane plane_where(std::uint16_t (*value_at)(std::size_t)) {
    Plane plane(plane_size);
    for (std::size_t k = 0; k < plane_size; ++k)
        plane[k] = value_at(k);
    return plane;
}

struct Frame {
    const char* name;
    Plane depth;
    Plane grey;
};

// The textured depths run through 0 to 18219 in large steps: k = 1, 2, 3 give 7919, 15838, 5537.
// The grey term k / 320 adds the row number, so k = 320 gives 11841 % 4096 = 3649. The "largest"
// frame holds the upper ends of both ranges, 18219 and 4095.
std::vector<Frame> frames() {
    return {
        {"textured", plane_where([](std::size_t k) { return static_cast<std::uint16_t>((k * 7919) % 18220); }),
         plane_where([](std::size_t k) { return static_cast<std::uint16_t>((k * 37 + k / 320) % 4096); })},
        {"zeros", Plane(plane_size, 0), Plane(plane_size, 0)},
        {"largest", Plane(plane_size, 18219), Plane(plane_size, 4095)},
    };
}

// GoogleTest needs test names that are unique within the suite and made of letters, digits and
// underscores. A small example is a name that starts "depth_png_grey1_fast". grey_bits is not part
// of the name, so two listed formats that differ in it alone would clash.
std::string format_name(const ImageFormats& formats) {
    return std::string(formats.depth_format == DepthFormat::png ? "depth_png" : "depth_tiff") + "_grey" +
           std::to_string(formats.grey_channels) + (formats.compression == Compression::fast ? "_fast" : "_small") +
           (formats.orientation == Orientation::sensor ? "_sensor" : "_turned");
}

// The exports' image (always turned) as `orientation` stores it.
cv::Mat as_stored(const cv::Mat& turned, Orientation orientation) {
    // The exports turn the frame clockwise, so a quarter turn the other way gives the sensor's
    // layout back without changing a value.
    if (orientation == Orientation::turned) return turned;
    cv::Mat sensor;
    cv::rotate(turned, sensor, cv::ROTATE_90_COUNTERCLOCKWISE);
    return sensor;
}

// The plane's values as a 240 x 320 image, row r of the image row r of the frame.
cv::Mat frame_image(const Plane& plane) {
    // A newly allocated Mat has no gaps between its rows, so one copy from the start of row 0
    // fills the whole image. The plane may hold at most 240 * 320 = 76800 values, or the copy
    // would run past the end.
    cv::Mat image(static_cast<int>(frame_rows), static_cast<int>(frame_columns), CV_16UC1);
    std::copy(plane.begin(), plane.end(), image.ptr<std::uint16_t>());
    return image;
}

// Size and type are compared first because cv::norm throws when they differ. NORM_INF is the
// largest absolute difference, so 0 means that every pixel agrees.
bool identical(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

class FrameImagesTest : public ::testing::TestWithParam<ImageFormats> {
protected:
    TemporaryDirectory directory;
};

TEST_P(FrameImagesTest, DepthPixelsAreTheDepthExports) {
    const ImageFormats formats = GetParam();
    for (const Frame& frame : frames()) {
        TofImage image;
        image.depth = frame.depth;
        // The export is a TIFF file even where the format under test is PNG. Both hold 16-bit
        // values without loss, so the decoded pixels can be compared. Each frame overwrites the
        // file of the one before.
        const std::string path = directory.file("depth.tiff");
        write_depth_image(image, path);
        // IMREAD_UNCHANGED keeps the stored depth and channels. The default flag would turn both
        // images into 8-bit colour, and differences in the low bits would be lost.
        const cv::Mat expected = as_stored(cv::imread(path, cv::IMREAD_UNCHANGED), formats.orientation);
        const cv::Mat actual = cv::imdecode(encode_depth_file(frame.depth, formats), cv::IMREAD_UNCHANGED);
        EXPECT_TRUE(identical(actual, expected)) << frame.name;
    }
}

TEST_P(FrameImagesTest, GreyPixelsAreTheGreyExportsUnderEveryMapping) {
    const ImageFormats formats = GetParam();
    // Taken as scale times value plus offset, 0.0625 brings 4095 to 255.9375, and a scale of 1
    // with offset -4095 gives nothing above 0. A scale of 0 gives 300 for every value, and 0.3
    // with 0.5 gives fractions. Rounding and clipping at both ends are thus compared with the
    // export.
    const GreyMapping mappings[] = {
        {0.0625, 0.0},
        {1.0, 0.0},
        {1.0, -4095.0},
        {0.0, 300.0},
        {-1.0, 0.0},
        {0.3, 0.5},
        // Terms too large for OpenCV's single precision, which the export
        // maps in double precision instead.
        {1e6, -1e9},
        {-2e5, 4e8},
        {std::numeric_limits<double>::quiet_NaN(), 0.0},
    };
    for (const Frame& frame : frames()) {
        for (const GreyMapping mapping : mappings) {
            TofImage image;
            image.grey = frame.grey;
            const std::string path = directory.file("grey.png");
            write_grey_image(image, path, mapping);
            cv::Mat expected = as_stored(cv::imread(path, cv::IMREAD_UNCHANGED), formats.orientation);
            // The channel is taken out because identical also compares types, and a one-channel
            // image cannot equal one with several channels.
            if (formats.grey_channels == 1) cv::extractChannel(expected, expected, 0);
            const cv::Mat actual = cv::imdecode(encode_grey_file(frame.grey, mapping, formats), cv::IMREAD_UNCHANGED);
            EXPECT_TRUE(identical(actual, expected))
                << frame.name << " scale " << mapping.scale << " offset " << mapping.offset;
        }
    }
}

TEST_P(FrameImagesTest, SixteenBitGreyHoldsTheGreyValuesThemselves) {
    // The bit depth is put on top of every listed format. The expected image has one 16-bit
    // channel, so grey_channels must make no difference here.
    ImageFormats formats = GetParam();
    formats.grey_bits = 16;
    // No mapping applies, so even one that would clip everything leaves the values.
    const GreyMapping mapping{std::numeric_limits<double>::quiet_NaN(), -1e9};
    for (const Frame& frame : frames()) {
        const cv::Mat actual = cv::imdecode(encode_grey_file(frame.grey, mapping, formats), cv::IMREAD_UNCHANGED);
        cv::Mat expected = frame_image(frame.grey);
        // The expected image comes from the plane and not from an export, so it starts in the
        // sensor's layout and is turned clockwise, the opposite of as_stored.
        if (formats.orientation == Orientation::turned) cv::rotate(expected, expected, cv::ROTATE_90_CLOCKWISE);
        EXPECT_TRUE(identical(actual, expected)) << frame.name;
    }
}

TEST_P(FrameImagesTest, DepthImageHasTheOrientationsShape) {
    const ImageFormats formats = GetParam();
    const cv::Mat actual = cv::imdecode(encode_depth_file(frames()[0].depth, formats), cv::IMREAD_UNCHANGED);
    // A quarter turn swaps the sides: the frame is 320 wide and 240 high as the sensor gives it,
    // and 240 wide and 320 high when turned.
    const ImageSize size = stored_size(formats.orientation);
    EXPECT_EQ(actual.cols, static_cast<int>(size.width));
    EXPECT_EQ(actual.rows, static_cast<int>(size.height));
    // In the sensor's layout the file must match the plane value for value, which checks the
    // encoder without the exports or any rotation.
    if (formats.orientation == Orientation::sensor) {
        EXPECT_TRUE(identical(actual, frame_image(frames()[0].depth)));
    }
}

// Eight of the sixteen combinations of the four options: the defaults, each option changed alone,
// and a few changes together. A new entry needs a format_name that is not yet taken.
INSTANTIATE_TEST_SUITE_P(
    Formats, FrameImagesTest,
    ::testing::Values(
        ImageFormats{}, ImageFormats{.grey_channels = 1}, ImageFormats{.depth_format = DepthFormat::png},
        ImageFormats{.depth_format = DepthFormat::png, .grey_channels = 1, .compression = Compression::fast},
        ImageFormats{.compression = Compression::fast}, ImageFormats{.orientation = Orientation::sensor},
        ImageFormats{.depth_format = DepthFormat::png, .grey_channels = 1, .orientation = Orientation::sensor},
        ImageFormats{.compression = Compression::fast, .orientation = Orientation::sensor}),
    [](const auto& info) { return format_name(info.param); });

TEST(FrameImages, TurningPlacesTheCornersClockwise) {
    Plane plane(plane_size, 0);
    plane[0] = 1;                           // frame row 0, column 0
    plane[frame_columns - 1] = 2;           // row 0, column 319
    plane[plane_size - frame_columns] = 3;  // row 239, column 0
    plane[plane_size - 1] = 4;              // row 239, column 319
    const std::vector<std::uint16_t> turned = turned_clockwise(plane);
    // A turned row has frame_rows = 240 values, so that is the stride. Frame cell (r, c) lands at
    // row c, column 239 - r: (0, 319) goes to (319, 239), and (239, 0) goes to (0, 0).
    const auto at = [&](std::size_t row, std::size_t column) { return turned[row * frame_rows + column]; };
    EXPECT_EQ(at(0, 239), 1);
    EXPECT_EQ(at(319, 239), 2);
    EXPECT_EQ(at(0, 0), 3);
    EXPECT_EQ(at(319, 0), 4);
}

TEST(FrameImages, AFailedEncodingOrRefusedPathWritesNothing) {
    TemporaryDirectory directory;
    const std::string path = directory.file("grey.png");
    // The return type is written out because the body has no return statement. It would be deduced
    // as void, and the lambda would not fit ImageEncoder.
    const auto refuse = []() -> std::vector<std::uint8_t> {
        Failure failure{.kind = FailureKind::encoder};
        failure.write_step = "compressing";
        failure.detail = "no zlib stream";
        raise_failure(std::move(failure));
    };
    const auto encode = [] { return std::vector<std::uint8_t>{1, 2, 3}; };
    struct Case {
        const char* what;
        std::string path;
        ImageEncoder encoder;
        FailureKind kind;
        std::string detail;
    };
    // In the second case the encoder works, so the failure can come from the path alone.
    const Case cases[] = {
        {"encoder fails", path, refuse, FailureKind::encoder, "no zlib stream"},
        {"path holds a NUL", path + std::string(1, '\0') + "x", encode, FailureKind::nul_in_path, ""},
    };
    for (const Case& c : cases) {
        // refuse sets neither path nor image, yet both are expected in the record, so
        // write_encoded_image has to add them to a failure that passes through it.
        const Failure failure = record_of([&] { write_encoded_image(Image::grey, c.path, c.encoder); });
        EXPECT_EQ(failure.kind, c.kind) << c.what;
        EXPECT_EQ(failure.detail, c.detail) << c.what;
        EXPECT_EQ(failure.path, c.path) << c.what;
        EXPECT_EQ(failure.image, Image::grey) << c.what;
        // The directory must be quite empty: neither the image nor a temporary file may stay
        // behind.
        EXPECT_TRUE(std::filesystem::is_empty(directory.path())) << c.what;
    }
    // The same path with a working encoder succeeds, which shows that the failures above came from
    // their cases and not from the directory.
    write_encoded_image(Image::grey, path, encode);
    EXPECT_EQ(std::filesystem::file_size(path), 3u);
}

TEST(FrameImages, RefusesPartialPlanesAndOddChannelCounts) {
    // 100 values stand for a plane cut short of its 76800. Without a refusal the encoder would
    // read past the end of the vector.
    EXPECT_THROW(encode_depth_file(Plane(100, 0), {}), InternalFailure);
    EXPECT_THROW(encode_grey_file(Plane(100, 0), {}, {}), InternalFailure);
    EXPECT_THROW(encode_grey_file(Plane(plane_size, 0), {}, {.grey_channels = 2}), InternalFailure);
    EXPECT_THROW(encode_grey_file(Plane(plane_size, 0), {}, {.grey_bits = 12}), InternalFailure);
    // The length is checked in the sensor's layout too, where no turning takes place.
    EXPECT_THROW(encode_depth_file(Plane(100, 0), {.orientation = Orientation::sensor}), InternalFailure);
}

}  // namespace
}  // namespace larkspur_tof
