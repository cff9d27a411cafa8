// False-colour pictures of frames, drawn with OpenCV from decoded planes.
// The pictures are RGB, 8 bits a channel; every panel shows a plane turned 90
// degrees clockwise, as the exported images do (240 wide, 320 high).
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tof_image.hpp"

namespace larkspur_tof::preview {

// Values mapped onto a scale: `low` to its first level, `high` to its last,
// clipped outside them. The faces check that low < high, both finite; the
// drawing itself ends for any pair.
struct ValueRange {
    double low = 0.0;
    double high = 1.0;
};

// The largest combined depth, the top of the scale when nothing is measured.
inline constexpr double max_depth = 18219.0;

// Where the parts of a picture lie, in pixels of the picture.
struct Box {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

inline constexpr int panel_width = 240;
inline constexpr int panel_height = 320;
inline constexpr int margin = 16;
inline constexpr int title_height = 22;  // the panel titles above the panels
inline constexpr int bar_gap = 10;       // depth panel to colour bar
inline constexpr int bar_width = 14;
inline constexpr int tick_length = 4;
inline constexpr int tick_label_width = 52;  // room for the tick labels right of the ticks
inline constexpr int panel_gap = 20;         // tick labels to grey panel
inline constexpr int caption_height = 34;    // the info line below the panels
inline constexpr int sheet_label_height = 20;
inline constexpr int sheet_gap = 12;

// The background, text and no-measurement colours (RGB).
inline const cv::Scalar background_colour(30, 31, 34);
inline const cv::Scalar text_colour(222, 222, 222);
inline const cv::Scalar no_depth_colour(0, 0, 0);

struct PreviewLayout {
    Box depth_panel;
    Box colour_bar;
    Box grey_panel;
    Box caption;
    int width = 0;
    int height = 0;
};

struct SheetLayout {
    int columns = 0;
    int rows = 0;
    std::vector<Box> panels;  // one a frame, row by row
    std::vector<Box> labels;  // the name strip above each panel
    Box colour_bar;
    int width = 0;
    int height = 0;
};

PreviewLayout preview_layout();
SheetLayout sheet_layout(int frame_count, int columns);

// The TURBO colormap's 256 entries as a 256 x 1 RGB image.
cv::Mat turbo_colormap();

// The depth plane (a whole frame's) in TURBO colours over `range`, turned
// clockwise; depth 0 is black.
cv::Mat depth_panel(const Plane& depth, ValueRange range);

// The grey plane (a whole frame's) stretched so `range` spans 0..255, turned clockwise.
cv::Mat grey_panel(const Plane& grey, ValueRange range);

// The tick values a colour bar over `range` is labelled with: round numbers,
// at least three of them, found in a bounded number of steps for any range.
std::vector<double> tick_values(ValueRange range);

// The q-th percentile (0..100) of `values`, interpolated linearly between the
// two nearest ranks as NumPy's percentile does by default; `values` is reordered.
double percentile(std::vector<std::uint16_t>& values, double q);

// The 1st to 99th percentile of the non-zero values of the depth planes,
// widened by one either side when they are equal; 0..max_depth when none
// holds a measurement.
ValueRange default_depth_range(const std::vector<const Plane*>& depths);

// The grey values the preview shows as 0 and 255: the 1st to 99th percentile,
// widened as the depth range is.
ValueRange grey_stretch_range(const Plane& grey);

// Depth panel, colour bar, grey panel and a caption with the info values, on
// a dark background, laid out as preview_layout() says. The depth range is
// default_depth_range() unless one is given; the grey range is grey_stretch_range().
cv::Mat draw_preview(const TofImage& frame, std::optional<ValueRange> depth_range = std::nullopt);

struct SheetEntry {
    const TofImage* frame;
    std::string name;  // UTF-8
};

// The depth panels of the frames, each under its name, in a grid of
// `columns` with one colour bar for them all, laid out as sheet_layout() says.
// All share the depth range: default_depth_range() of them all unless one is given.
cv::Mat draw_contact_sheet(const std::vector<SheetEntry>& entries, std::optional<ValueRange> depth_range, int columns);

// The PNG file bytes of an RGB picture.
std::vector<std::uint8_t> encode_png(const cv::Mat& rgb);

}  // namespace larkspur_tof::preview
