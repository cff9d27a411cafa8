/*
 * Checks the geometry, scale ticks, value ranges and rendered images of the preview code against
 * numbers worked out by hand. The layout tests fix exact pixel boxes; the drawing tests then take
 * sizes and panel positions from the same layout functions, so when both fail the layout is the
 * place to start. Ticks and percentiles run from tables of cases. Box gets equality and a printed
 * form here, so that one expectation can compare a whole box.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "preview.hpp"

namespace larkspur_tof::preview {

// Found by argument-dependent lookup, so beside Box rather than in the unnamed namespace.
bool operator==(const Box& a, const Box& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

std::ostream& operator<<(std::ostream& os, const Box& box) {
    return os << "(" << box.x << ", " << box.y << ", " << box.width << ", " << box.height << ")";
}

namespace {

TofImage uniform_frame(std::uint16_t depth, std::uint16_t grey) {
    TofImage frame;
    frame.depth = Plane(plane_size, depth);
    frame.grey = Plane(plane_size, grey);
    return frame;
}

TEST(PreviewLayout, PanelsBarAndCaptionSitSideBySide) {
    const PreviewLayout layout = preview_layout();
    // The boxes fit together: the bar starts 10 past the depth panel (16 + 240 + 10 = 266), and
    // the caption starts where the panels end (38 + 320 = 358) and reaches the grey panel's right
    // edge (16 + 580 = 356 + 240).
    EXPECT_EQ(layout.depth_panel, (Box{16, 38, 240, 320}));
    EXPECT_EQ(layout.colour_bar, (Box{266, 38, 14, 320}));
    EXPECT_EQ(layout.grey_panel, (Box{356, 38, 240, 320}));
    EXPECT_EQ(layout.caption, (Box{16, 358, 580, 34}));
    EXPECT_EQ(layout.width, 612);
    EXPECT_EQ(layout.height, 400);
}

struct SheetCase {
    int count, columns, rows;
};

class SheetLayoutTest : public ::testing::TestWithParam<SheetCase> {};

TEST_P(SheetLayoutTest, IsAGridOfFourColumnsWithTheBarBesideTheFirstRow) {
    const auto [count, columns, rows] = GetParam();
    const SheetLayout layout = sheet_layout(count, 4);
    EXPECT_EQ(layout.columns, columns);
    EXPECT_EQ(layout.rows, rows);
    ASSERT_EQ(layout.panels.size(), static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) {
        // Columns repeat every 252 (panel 240, gap 12) and rows every 352 (label 20, panel 320,
        // gap 12). For k = 5 this gives x = 268, y = 368.
        const int x = 16 + (k % 4) * 252, y = 16 + (k / 4) * 352;
        EXPECT_EQ(layout.labels[k], (Box{x, y, 240, 20})) << k;
        EXPECT_EQ(layout.panels[k], (Box{x, y + 20, 240, 320})) << k;
    }
    const int grid_width = columns * 240 + (columns - 1) * 12;
    // The bar follows the columns in use, not the four allowed: three frames give a grid 744 wide
    // and a bar at x = 770.
    EXPECT_EQ(layout.colour_bar, (Box{16 + grid_width + 10, 36, 14, 320}));
    EXPECT_EQ(layout.height, 16 + rows * 352 - 12 + 16);
    EXPECT_GT(layout.width, layout.colour_bar.x + 14);
}

INSTANTIATE_TEST_SUITE_P(Counts, SheetLayoutTest,
                         ::testing::Values(SheetCase{1, 1, 1}, SheetCase{3, 3, 1}, SheetCase{4, 4, 1},
                                           SheetCase{5, 4, 2}, SheetCase{9, 4, 3}, SheetCase{16, 4, 4}));

struct TickCase {
    const char* label;
    ValueRange range;
    std::vector<double> expected;  // empty: only the general rules are checked
};

void PrintTo(const TickCase& c, std::ostream* os) { *os << c.label; }

class TickTest : public ::testing::TestWithParam<TickCase> {};

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST_P(TickTest, AreFewRoundAndIncreasing) {
    const TickCase& c = GetParam();
    const std::vector<double> ticks = tick_values(c.range);
    EXPECT_GE(ticks.size(), 3u);
    EXPECT_LE(ticks.size(), 402u);
    if (!c.expected.empty()) {
        EXPECT_EQ(ticks, c.expected);
    }
    // Empty, reversed and non-finite ranges have no rising order to check; only the count limits
    // and any listed ticks hold for them.
    if (std::isfinite(c.range.low) && std::isfinite(c.range.high) && c.range.low < c.range.high) {
        for (std::size_t k = 1; k < ticks.size(); ++k)
            EXPECT_LT(ticks[k - 1], ticks[k]) << k;
        EXPECT_GE(ticks.front(), c.range.low);
        EXPECT_LE(ticks.back(), c.range.high);
    }
}

// Ordinary ticks are multiples of a round step inside the range: 0.5 to 10.5 starts at 2.5, and 0
// to 18219 stops at 15000 because 20000 lies outside. Empty and reversed ranges give low, middle
// and high instead. The NaN case lists no ticks, since NaN never equals itself.
INSTANTIATE_TEST_SUITE_P(
    Ranges, TickTest,
    ::testing::Values(TickCase{"whole_depth_scale", {0, 18219}, {0, 5000, 10000, 15000}},
                      TickCase{"one_colour_a_unit", {1000, 1255}, {1000, 1050, 1100, 1150, 1200, 1250}},
                      TickCase{"fractions", {0.5, 10.5}, {2.5, 5, 7.5, 10}},
                      // The precision of values this large cannot tell steps of a
                      // tenth apart: the bar shows its ends and middle.
                      TickCase{"far_from_zero", {1e15, 1e15 + 1}, {}}, TickCase{"farther", {1e300, 1.0000001e300}, {}},
                      TickCase{"tiny_span", {1, 1 + 1e-15}, {}}, TickCase{"empty", {5, 5}, {5, 5, 5}},
                      TickCase{"reversed", {6, 5}, {6, 5.5, 5}}, TickCase{"not_a_number", {nan, 1}, {}},
                      TickCase{"infinite", {-inf, inf}, {}}),
    [](const ::testing::TestParamInfo<TickCase>& info) { return std::string(info.param.label); });

struct PercentileCase {
    std::vector<std::uint16_t> values;
    double q;
    double expected;  // as numpy.percentile gives it
};

class PercentileTest : public ::testing::TestWithParam<PercentileCase> {};

TEST_P(PercentileTest, InterpolatesAsNumPyDoes) {
    std::vector<std::uint16_t> values = GetParam().values;
    EXPECT_DOUBLE_EQ(percentile(values, GetParam().q), GetParam().expected);
}

// The rank is q / 100 * (n - 1) in sorted order, interpolated linearly. For 1, 2, 3, 4 and q = 1
// the rank is 0.03, which gives 1.03; q = 99 gives rank 2.97 and so 3.97.
INSTANTIATE_TEST_SUITE_P(Cases, PercentileTest,
                         ::testing::Values(PercentileCase{{4, 1, 3, 2}, 1, 1.03},
                                           PercentileCase{{4, 1, 3, 2}, 99, 3.97}, PercentileCase{{7}, 1, 7},
                                           PercentileCase{{7}, 99, 7}, PercentileCase{{10, 0, 20}, 50, 10},
                                           PercentileCase{{0, 100}, 25, 25}));

TEST(DefaultRanges, UseMeasuredDepthsAndWidenFlatPlanes) {
    const TofImage nothing = uniform_frame(0, 0), flat = uniform_frame(2500, 7);
    const auto check = [](ValueRange range, double low, double high) {
        EXPECT_EQ(range.low, low);
        EXPECT_EQ(range.high, high);
    };
    // Zero depths do not count as measured: alone they give the full scale, and beside a flat
    // plane they do not pull the low end to 0. A single value is widened by 1 each way, so the
    // range has a width.
    check(default_depth_range({&nothing.depth}), 0, max_depth);
    check(default_depth_range({&flat.depth}), 2499, 2501);
    check(default_depth_range({&nothing.depth, &flat.depth}), 2499, 2501);
    check(grey_stretch_range(flat.grey), 6, 8);
}

TEST(DrawPreview, FillsTheLayoutAndShowsNoDepthAsBlack) {
    const cv::Mat picture = draw_preview(uniform_frame(0, 1000));
    const PreviewLayout layout = preview_layout();
    ASSERT_EQ(picture.rows, layout.height);
    ASSERT_EQ(picture.cols, layout.width);
    ASSERT_EQ(picture.type(), CV_8UC3);
    const cv::Mat panel = picture(cv::Rect(layout.depth_panel.x, layout.depth_panel.y, 240, 320));
    // countNonZero accepts one channel only, so the three colour components are viewed as separate
    // elements of a wider single-channel matrix.
    EXPECT_EQ(cv::countNonZero(panel.reshape(1)), 0);
}

TEST(DrawContactSheet, TakesNamesOfAnyLength) {
    const TofImage frame = uniform_frame(1000, 0);
    for (const std::size_t length : {std::size_t{0}, std::size_t{10}, std::size_t{100000}}) {
        const cv::Mat sheet = draw_contact_sheet({{&frame, std::string(length, 'n')}}, ValueRange{0, 2000}, 4);
        const SheetLayout layout = sheet_layout(1, 4);
        EXPECT_EQ(sheet.rows, layout.height) << length;
        EXPECT_EQ(sheet.cols, layout.width) << length;
    }
}

TEST(EncodePng, GivesAPngFile) {
    const std::vector<std::uint8_t> bytes = encode_png(cv::Mat(5, 7, CV_8UC3, cv::Scalar(1, 2, 3)));
    ASSERT_GT(bytes.size(), 8u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "\x89PNG\r\n\x1a\n");
}

}  // namespace
}  // namespace larkspur_tof::preview
