// False-colour pictures of frames, drawn with OpenCV from plain planes. The
// pictures are RGB, 8 bits a channel; every panel shows a plane turned 90
// degrees clockwise, as the exported images do (240 wide, 320 high).
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace larkspur_frames::preview {

// Values mapped onto a scale: `low` to its first level, `high` to its last,
// clipped outside them. Callers keep low < high, both finite.
struct ValueRange {
    double low = 0.0;
    double high = 1.0;
};

struct InfoValues {
    int info_byte_1 = 0;
    int info_byte_0 = 0;
    std::uint32_t info_word = 0;
};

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

// The depth plane (CV_16UC1, 240 x 320, frame orientation) in TURBO colours
// over `range`, turned clockwise; depth 0 is black.
cv::Mat depth_panel(const cv::Mat& depth, ValueRange range);

// The grey plane (CV_16UC1, frame orientation) stretched so `range` spans
// 0..255, turned clockwise.
cv::Mat grey_panel(const cv::Mat& grey, ValueRange range);

// The tick values a colour bar over `range` is labelled with: round numbers,
// at least three of them.
std::vector<double> tick_values(ValueRange range);

// Depth panel, colour bar, grey panel and a caption with the info values, on
// a dark background, laid out as preview_layout() says.
cv::Mat draw_preview(const cv::Mat& depth, const cv::Mat& grey, ValueRange depth_range, ValueRange grey_range,
                     InfoValues info);

// The depth panels of `depths`, each under its name, in a grid of `columns`
// with one colour bar for them all, laid out as sheet_layout() says.
cv::Mat draw_contact_sheet(const std::vector<cv::Mat>& depths, const std::vector<std::string>& names,
                           ValueRange depth_range, int columns);

// The PNG file bytes of an RGB picture.
std::vector<std::uint8_t> encode_png(const cv::Mat& rgb);

}  // namespace larkspur_frames::preview
