/*
 * Writes depth and grey images to files in a temporary directory, reads them back with OpenCV and
 * checks shape, rotation, values, grey scaling and failure text. Planes are made by small
 * generators and joined into a TofImage by frame_of. The ExportTest fixture then runs an export
 * through run_export or write_grey_image and returns the decoded file. Parameterised suites derive
 * from that fixture, so they share its helpers and directory. The failure tests compare the text
 * that failure_of returns, where "<no failure>" means that nothing was raised.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "failure.hpp"
#include "test_support.hpp"
#include "tof_image_export.hpp"

namespace larkspur_tof {
namespace {

using namespace std::string_literals;
using larkspur_tof::testing::failure_of;
using larkspur_tof::testing::TemporaryDirectory;

// Lets one test body run against both exports.
enum class Export { depth, grey };

// A scoped enum does not convert to a number, so the trace messages that stream it need this
// operator.
std::ostream& operator<<(std::ostream& os, Export which) { return os << (which == Export::depth ? "depth" : "grey"); }

// The grey export at scale 1 and offset 0 keeps grey values up to 255, so
// both exports can be checked against the same plane values.
void run_export(Export which, const TofImage& image, const std::string& path) {
    if (which == Export::depth) return write_depth_image(image, path);
    write_grey_image(image, path, GreyMapping{1.0, 0.0});
}

// Fills a plane by calling value_at with each position from 0 to plane_size - 1. Results are cut
// to 16 bits, so a generator has to stay at or below 65535.
template <typename Value>
Plane plane_of(Value value_at) {
    Plane plane(plane_size);
    for (std::size_t k = 0; k < plane_size; ++k)
        plane[k] = static_cast<std::uint16_t>(value_at(k));
    return plane;
}

Plane uniform_plane(std::uint16_t value) { return Plane(plane_size, value); }

// Every position holds a different value.
Plane distinct_depth_plane() {
    // Values run from 1 to 65535 and then start again, so positions 0 and 65535 both hold 1; equal
    // values are always 65535 positions apart. Zero never occurs, so an unwritten pixel cannot
    // pass for a stored one.
    return plane_of([](std::size_t k) { return k % 65535 + 1; });
}

// Values 1 to 255, which the grey export at scale 1 keeps unchanged.
Plane small_value_plane() {
    // The period of 255 does not divide the row length of 320, so the value one row further on
    // differs as well: position 0 holds 1 and position 320 holds 66.
    return plane_of([](std::size_t k) { return k % 255 + 1; });
}

// Twelve-bit values with texture in every row and column.
Plane twelve_bit_plane() {
    // 37 is odd, so any 4096 positions in a row take every value from 0 to 4095 once. Position 111
    // gives 4107 % 4096 = 11.
    return plane_of([](std::size_t k) { return (k * 37) % 4096; });
}

// The arguments run depth, grey, fine depth, so that the plane most tests do not care about can
// default to zeros.
TofImage frame_of(Plane depth, Plane grey, Plane fine_depth = uniform_plane(0)) {
    TofImage image;
    image.depth = std::move(depth);
    image.fine_depth = std::move(fine_depth);
    image.grey = std::move(grey);
    return image;
}

// The order of the tests matters: cv::norm raises an error for matrices of different size or type,
// so it must run only once both are known to match. A largest difference of 0 means that every
// element is equal.
bool identical(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// GoogleTest builds a new fixture for each test, so each has its own directory object and tests do
// not share output files.
class ExportTest : public ::testing::Test {
protected:
    // An empty name selects the default file for the export. A raised failure is recorded but does
    // not end the test; imread then returns an empty matrix, which the callers' type assertions
    // catch.
    cv::Mat write_and_read(Export which, const TofImage& image, const std::string& name = "") {
        const std::string path = directory.file(name.empty() ? default_name(which) : name);
        EXPECT_EQ(failure_of([&] { run_export(which, image, path); }), "<no failure>");
        return cv::imread(path, cv::IMREAD_UNCHANGED);
    }

    // The file name is fixed, so a second call in one test overwrites the first file. The matrix
    // returned earlier is already in memory and is not affected.
    cv::Mat grey_image(const TofImage& image, double scale, double offset) {
        const std::string path = directory.file("grey.png");
        EXPECT_EQ(failure_of([&] { write_grey_image(image, path, GreyMapping{scale, offset}); }), "<no failure>");
        return cv::imread(path, cv::IMREAD_UNCHANGED);
    }

    // The extension also selects the file format, so each default name must keep one that its
    // export can write.
    static std::string default_name(Export which) { return which == Export::depth ? "depth.tiff" : "grey.png"; }

    TemporaryDirectory directory;
};

// --- Shape, placement and values ------------------------------------------

TEST_F(ExportTest, DepthImageIsTurnedSixteenBitSingleChannel) {
    // The plane is 320 values wide and 240 high; after a quarter turn the file is 240 wide and 320
    // high.
    const cv::Mat out = write_and_read(Export::depth, frame_of(distinct_depth_plane(), uniform_plane(0)));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.cols, 240);
    EXPECT_EQ(out.rows, 320);
    EXPECT_EQ(out.type(), CV_16UC1);
}

TEST_F(ExportTest, GreyImageIsTurnedEightBitThreeChannel) {
    const cv::Mat out = write_and_read(Export::grey, frame_of(uniform_plane(0), twelve_bit_plane()));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.cols, 240);
    EXPECT_EQ(out.rows, 320);
    EXPECT_EQ(out.type(), CV_8UC3);
}

// Pairs an index into the plane with the pixel where it must appear. Position p is plane row r = p
// / 320 and column c = p % 320, and the clockwise turn puts it at image row c, column 239 - r.
struct Placement {
    const char* label;
    std::size_t position;
    int row;
    int column;
};

void PrintTo(const Placement& p, std::ostream* os) { *os << p.label; }

// For 76480, r is 239 and c is 0, so the value lands at row 0, column 0. The information values
// belong to the same last plane row, which becomes the left image column, so they run downwards
// from row 4 to row 7.
const Placement placements[] = {
    {"first_value_top_right", 0, 0, 239},
    {"end_of_first_row_bottom_right", 319, 319, 239},
    {"start_of_last_row_top_left", 76480, 0, 0},
    {"last_value_bottom_left", 76799, 319, 0},
    {"first_information_value", info_position, 4, 0},
    {"last_information_value", info_position + 3, 7, 0},
};

// WithParamInterface adds only the parameter; TestWithParam would bring in a second Test base
// beside the one from ExportTest.
class PlacementTest : public ExportTest, public ::testing::WithParamInterface<Placement> {};

TEST_P(PlacementTest, DepthValueLandsTurnedClockwise) {
    const Plane depth = distinct_depth_plane();
    const cv::Mat out = write_and_read(Export::depth, frame_of(depth, uniform_plane(0)));
    ASSERT_EQ(out.type(), CV_16UC1);
    EXPECT_EQ(out.at<std::uint16_t>(GetParam().row, GetParam().column), depth[GetParam().position]);
}

TEST_P(PlacementTest, GreyValueLandsTurnedClockwise) {
    const Plane grey = small_value_plane();
    const cv::Mat out = write_and_read(Export::grey, frame_of(uniform_plane(0), grey));
    ASSERT_EQ(out.type(), CV_8UC3);
    const cv::Vec3b pixel = out.at<cv::Vec3b>(GetParam().row, GetParam().column);
    // The plane holds at most 255, so the cast loses nothing and a mismatch can only come from the
    // export.
    const auto expected = static_cast<std::uint8_t>(grey[GetParam().position]);
    EXPECT_EQ(pixel, cv::Vec3b(expected, expected, expected));
}

INSTANTIATE_TEST_SUITE_P(Corners, PlacementTest, ::testing::ValuesIn(placements),
                         [](const ::testing::TestParamInfo<Placement>& info) { return std::string(info.param.label); });

// Checks the whole plane, where PlacementTest checks chosen positions. Mismatches are counted so
// that a wrong turn gives one failure instead of one per pixel.
TEST_F(ExportTest, EveryDepthValueLandsAtRowColumnTurned) {
    const Plane depth = distinct_depth_plane();
    const cv::Mat out = write_and_read(Export::depth, frame_of(depth, uniform_plane(0)));
    ASSERT_EQ(out.type(), CV_16UC1);
    int misplaced = 0;
    for (std::size_t r = 0; r < frame_rows; ++r)
        for (std::size_t c = 0; c < frame_columns; ++c)
            if (out.at<std::uint16_t>(int(c), int(239 - r)) != depth[frame_columns * r + c]) ++misplaced;
    EXPECT_EQ(misplaced, 0);
}

// Both exports get the same values from 1 to 255. Narrowing the depth image to 8 bits then loses
// nothing, and each grey channel must equal it pixel for pixel.
TEST_F(ExportTest, GreyImageLinesUpWithDepthImage) {
    const Plane values = small_value_plane();
    const TofImage image = frame_of(values, values);
    const cv::Mat depth = write_and_read(Export::depth, image);
    const cv::Mat grey = write_and_read(Export::grey, image);
    ASSERT_EQ(grey.type(), CV_8UC3);
    cv::Mat widened;
    depth.convertTo(widened, CV_8U);
    std::vector<cv::Mat> channels;
    cv::split(grey, channels);
    for (const cv::Mat& channel : channels)
        EXPECT_TRUE(identical(channel, widened));
}

TEST_F(ExportTest, GreyChannelsAreEqual) {
    // A fractional scale with an offset exercises rounding as well: 37 * 0.0625 + 3 is 5.3125 and
    // is stored as 5.
    const cv::Mat out = grey_image(frame_of(uniform_plane(0), twelve_bit_plane()), 0.0625, 3.0);
    ASSERT_EQ(out.type(), CV_8UC3);
    std::vector<cv::Mat> channels;
    cv::split(out, channels);
    EXPECT_TRUE(identical(channels[0], channels[1]));
    EXPECT_TRUE(identical(channels[0], channels[2]));
}

class DepthValueTest : public ExportTest, public ::testing::WithParamInterface<std::uint16_t> {};

TEST_P(DepthValueTest, IsStoredUnchanged) {
    // The grey plane holds a different value from each tested depth, so a depth image built from
    // it would fail.
    const cv::Mat out = write_and_read(Export::depth, frame_of(uniform_plane(GetParam()), uniform_plane(4095)));
    ASSERT_EQ(out.type(), CV_16UC1);
    // The comparison yields a mask that is nonzero where a pixel differs, so a count of 0 means
    // that all of them match.
    EXPECT_EQ(cv::countNonZero(out != GetParam()), 0);
}

INSTANTIATE_TEST_SUITE_P(Values, DepthValueTest, ::testing::Values(0, 1, 4096, 18219));

// Each comparison keeps the exported plane and changes the other two. An export that read grey,
// depth or fine depth where it should not would give different images.
TEST_F(ExportTest, EachExportReadsOnlyItsOwnPlane) {
    const TofImage first = frame_of(distinct_depth_plane(), twelve_bit_plane(), uniform_plane(3));
    const TofImage other_grey = frame_of(distinct_depth_plane(), uniform_plane(7), uniform_plane(9));
    const TofImage other_depth = frame_of(uniform_plane(18219), twelve_bit_plane(), uniform_plane(9));

    const cv::Mat depth = write_and_read(Export::depth, first, "depth-1.tiff");
    EXPECT_TRUE(identical(depth, write_and_read(Export::depth, other_grey, "depth-2.tiff")));

    const cv::Mat grey = write_and_read(Export::grey, first, "grey-1.png");
    EXPECT_TRUE(identical(grey, write_and_read(Export::grey, other_depth, "grey-2.png")));
}

// --- Grey scaling -------------------------------------------------------------

struct ScaleCase {
    const char* label;
    double scale;
    double offset;
    std::uint16_t grey;
    std::uint8_t expected;
};

void PrintTo(const ScaleCase& c, std::ostream* os) { *os << c.label; }

class GreyScaleTest : public ExportTest, public ::testing::WithParamInterface<ScaleCase> {};

TEST_P(GreyScaleTest, MapsEveryChannelValue) {
    const ScaleCase& c = GetParam();
    const cv::Mat out = grey_image(frame_of(uniform_plane(0), uniform_plane(c.grey)), c.scale, c.offset);
    ASSERT_EQ(out.type(), CV_8UC3);
    // countNonZero takes single-channel matrices only. reshape(1) views the three channels as one
    // channel with three times the columns, so every channel value is compared.
    EXPECT_EQ(cv::countNonZero(out.reshape(1) != c.expected), 0);
}

// 100 * 0.0625 is 6.25 and becomes 6; 4095 * 0.0625 is about 255.9 and saturates at 255. The last
// case fixes the order of steps: 0 - 4095 becomes 4095 and then 255, whereas limiting before
// taking the absolute value would give 0.
INSTANTIATE_TEST_SUITE_P(Cases, GreyScaleTest,
                         ::testing::Values(ScaleCase{"identity_keeps_0", 1, 0, 0, 0},
                                           ScaleCase{"identity_keeps_255", 1, 0, 255, 255},
                                           ScaleCase{"identity_saturates_256", 1, 0, 256, 255},
                                           ScaleCase{"identity_saturates_4095", 1, 0, 4095, 255},
                                           ScaleCase{"sixteenth_rounds_100_to_6", 0.0625, 0, 100, 6},
                                           ScaleCase{"sixteenth_saturates_4095", 0.0625, 0, 4095, 255},
                                           ScaleCase{"zero_scale_gives_offset", 0, 100, 4095, 100},
                                           ScaleCase{"zero_scale_negative_offset_made_absolute", 0, -100, 4095, 100},
                                           ScaleCase{"zero_scale_offset_saturates", 0, 300, 0, 255},
                                           ScaleCase{"negative_scale_made_absolute", -1, 0, 200, 200},
                                           ScaleCase{"fold_turns_4095_to_0", 1, -4095, 4095, 0},
                                           ScaleCase{"fold_turns_0_to_saturated_4095", 1, -4095, 0, 255}),
                         [](const ::testing::TestParamInfo<ScaleCase>& info) { return std::string(info.param.label); });

// With offset 0 the sign of the scale disappears in the absolute value; here that is checked over
// a full range of inputs.
TEST_F(ExportTest, NegativeScaleGivesSameImageAsPositive) {
    const TofImage image = frame_of(uniform_plane(0), twelve_bit_plane());
    const cv::Mat positive = grey_image(image, 1, 0);
    EXPECT_TRUE(identical(positive, grey_image(image, -1, 0)));
}

// --- Failures --------------------------------------------------------------------

struct FailureCase {
    const char* label;
    Export which;
    // A std::string, because some names carry a NUL byte that would end a C string early.
    std::string name;      // relative to the test directory
    std::string expected;  // "{dir}" stands for the test directory
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

// Replaces every marker. The search resumes after the inserted text, so a directory whose own name
// contained the marker could not make the loop run forever.
std::string with_directory(std::string text, const std::string& directory) {
    const std::string marker = "{dir}";
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + directory.size()))
        text.replace(at, marker.size(), directory);
    return text;
}

class WriteFailureTest : public ExportTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WriteFailureTest, ReportsTheWriteStep) {
    const FailureCase& c = GetParam();
    const std::string dir = directory.path().string();
    // The planes are whole and valid, so the path is the only thing that can make the export fail.
    const TofImage image = frame_of(uniform_plane(0), uniform_plane(0));
    EXPECT_EQ(failure_of([&] { run_export(c.which, image, dir + "/" + c.name); }), with_directory(c.expected, dir));
}

// The two exports word the path differently. Depth puts it in quotes with escapes, so a NUL
// appears as the two characters \0 and a quote as \"; grey inserts it as passed, real NUL byte
// included. The s suffix keeps the characters after a NUL, which a conversion from a plain literal
// would drop. A NUL gives code -5, and a missing directory gives code -2 and is not created.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteFailureTest,
    ::testing::Values(
        FailureCase{"depth_path_with_nul", Export::depth, "de\0pth.tiff"s,
                    R"(Problem writing the file: "{dir}/de\0pth.tiff": )"
                    R"(Error { code: -5, message: "the passed string contains a NUL byte" })"},
        FailureCase{"grey_path_with_nul", Export::grey, "gr\0ey.png"s,
                    "Problem writing the file {dir}/gr\0ey.png: "s +
                        R"(Error { code: -5, message: "the passed string contains a NUL byte" })"},
        FailureCase{
            "depth_missing_directory", Export::depth, "missing/depth.tiff",
            R"(Problem writing the file: "{dir}/missing/depth.tiff": )"
            R"(Error { code: -2, message: "No such file or directory (os error 2) while creating a temporary file" })"},
        FailureCase{
            "grey_missing_directory", Export::grey, "missing/grey.png",
            R"(Problem writing the file {dir}/missing/grey.png: )"
            R"(Error { code: -2, message: "No such file or directory (os error 2) while creating a temporary file" })"},
        FailureCase{
            "depth_path_quoted_and_escaped", Export::depth, R"(missing/say "hi".tiff)",
            R"(Problem writing the file: "{dir}/missing/say \"hi\".tiff": )"
            R"(Error { code: -2, message: "No such file or directory (os error 2) while creating a temporary file" })"},
        FailureCase{
            "grey_path_as_passed", Export::grey, R"(missing/say "hi".png)",
            R"(Problem writing the file {dir}/missing/say "hi".png: )"
            R"(Error { code: -2, message: "No such file or directory (os error 2) while creating a temporary file" })"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.label); });

// OpenCV's own wording may change between versions; what is ours is the
// context text, the rendering's shape and the message taken whole, with the
// line feed that OpenCV ends it with.
TEST_F(ExportTest, ExtensionWithoutEncoderFailsWithOpenCvError) {
    const TofImage image = frame_of(uniform_plane(0), uniform_plane(0));
    const std::string path = directory.file("image.xyz");
    // Each prefix ends where OpenCV's own message begins, so only the fixed part is compared
    // literally.
    const std::pair<Export, std::string> cases[] = {
        {Export::depth, "Problem writing the file: \"" + path + "\": Error { code: -2, message: \""},
        {Export::grey, "Problem writing the file " + path + ": Error { code: -2, message: \""},
    };
    for (const auto& [which, prefix] : cases) {
        SCOPED_TRACE(::testing::Message() << which);
        const std::string message = failure_of([&] { run_export(which, image, path); });
        EXPECT_EQ(message.substr(0, prefix.size()), prefix) << message;
        // The expected ending is a backslash and the letter n, then the closing quote and brace:
        // the line feed is escaped, not written raw.
        EXPECT_TRUE(message.ends_with("\\n\" }")) << message;
    }
}

// The caller promises a whole plane; a short one is still caught by OpenCV
// and reported as a failure of the step that could not use it.
TEST_F(ExportTest, PlaneOfWrongLengthFailsAtReshaping) {
    // Both planes have 100 values instead of 76800, so either export meets the short length
    // whichever plane it reads.
    const TofImage image = frame_of(Plane(100, 0), Plane(100, 0));
    // The prefix stops before the number because the code comes from OpenCV.
    const std::string prefix = "Problem during reshaping the image!: Error { code: ";
    for (Export which : {Export::depth, Export::grey}) {
        SCOPED_TRACE(::testing::Message() << which);
        const std::string message = failure_of([&] { run_export(which, image, directory.file(default_name(which))); });
        EXPECT_EQ(message.substr(0, prefix.size()), prefix) << message;
    }
}

}  // namespace
}  // namespace larkspur_tof
