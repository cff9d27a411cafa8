/*
 * Draws frames as RGB pictures with OpenCV, either depth beside grey or a sheet of many depth
 * panels, and encodes pictures as PNG. A layout function first computes the boxes and the
 * picture's size from shared constants; the drawing functions then fill those boxes, so a panel
 * must have exactly its box's size once turned. Colours stay in RGB order until encode_png swaps
 * them for OpenCV. Ranges need high above low, because the level mapping and the colour bar divide
 * by their width and the ticks take its logarithm.
 */
#include "preview.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace larkspur_frames::preview {

namespace {

// Text is measured and drawn with this one font at thickness 1; if the two differed, fitted text
// could overrun its box.
constexpr int font = cv::FONT_HERSHEY_SIMPLEX;
constexpr double label_scale = 0.42;
constexpr double title_scale = 0.5;
// Level 3 keeps most of level 9's size at a fraction of its time.
constexpr int png_compression = 3;

cv::Rect rect(const Box& box) { return {box.x, box.y, box.width, box.height}; }

// The height counts from the baseline upwards; what hangs below it is reported through `baseline`.
cv::Size text_size(const std::string& text, double scale, int* baseline = nullptr) {
    int ignored = 0;
    return cv::getTextSize(text, font, scale, 1, baseline ? baseline : &ignored);
}

void put_text(cv::Mat& picture, const std::string& text, cv::Point origin, double scale) {
    cv::putText(picture, text, origin, font, scale, text_colour, 1, cv::LINE_AA);
}

// The text, shortened from the front behind "..." until it fits `width`;
// names of frames differ most at their end.
std::string fitted(const std::string& text, int width, double scale) {
    if (text_size(text, scale).width <= width) return text;
    // "run2/f10" is tried as "...un2/f10", then "...n2/f10" and so on; when not even one last
    // character fits, the bare dots are returned unmeasured.
    for (std::size_t cut = 1; cut < text.size(); ++cut) {
        std::string shorter = "..." + text.substr(cut);
        if (text_size(shorter, scale).width <= width) return shorter;
    }
    return "...";
}

// As few decimals as show every tick exactly.
int tick_decimals(const std::vector<double>& ticks) {
    // Ticks 2.5, 5 and 7.5 fail at 0 decimals, as 2.5 is not whole, and pass at 1 as 25, 50 and
    // 75. The tolerance grows with the value because ticks are products that carry rounding
    // errors.
    for (int decimals = 0; decimals < 6; ++decimals) {
        const double factor = std::pow(10.0, decimals);
        const bool exact = std::all_of(ticks.begin(), ticks.end(), [&](double v) {
            return std::abs(v * factor - std::round(v * factor)) < 1e-6 * std::max(1.0, std::abs(v * factor));
        });
        if (exact) return decimals;
    }
    return 6;
}

std::string tick_text(double value, int decimals) {
    std::array<char, 64> buffer{};
    // A tick at zero that arrived as -0.0 reads as 0.
    std::snprintf(buffer.data(), buffer.size(), "%.*f", decimals, value == 0.0 ? 0.0 : value);
    return buffer.data();
}

// The plane's values mapped onto 0..255: range.low to 0, range.high to 255,
// saturated outside them.
cv::Mat levels_in(const cv::Mat& plane, ValueRange range) {
    const double scale = 255.0 / (range.high - range.low);
    cv::Mat levels;
    // convertTo rounds and saturates. For the range 1000 to 3550 the scale is 0.1 and the offset
    // -100, so 2000 becomes 100 and 500 becomes 0.
    plane.convertTo(levels, CV_8U, scale, -range.low * scale);
    return levels;
}

// 8-bit levels in TURBO's colours, as RGB.
cv::Mat turbo_rgb(const cv::Mat& levels) {
    cv::Mat bgr;
    cv::applyColorMap(levels, bgr, cv::COLORMAP_TURBO);
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

cv::Mat turned_clockwise(const cv::Mat& image) {
    cv::Mat turned;
    cv::rotate(image, turned, cv::ROTATE_90_CLOCKWISE);
    return turned;
}

// The colour bar over `range` in `bar`, its high end at the top, with ticks
// and their labels to its right.
void draw_colour_bar(cv::Mat& picture, const Box& bar, ValueRange range) {
    cv::Mat levels(bar.height, 1, CV_8UC1);
    for (int row = 0; row < bar.height; ++row) {
        // Row 0 gets 1 and the last row 0, which puts the high end on top; a bar one pixel high
        // would otherwise divide by zero.
        const double position = bar.height > 1 ? double(bar.height - 1 - row) / (bar.height - 1) : 1.0;
        levels.at<std::uint8_t>(row) = cv::saturate_cast<std::uint8_t>(255.0 * position);
    }
    // The repeated strip has the size and type of the view, so it is written straight into the
    // picture.
    cv::repeat(turbo_rgb(levels), 1, bar.width, picture(rect(bar)));

    const std::vector<double> ticks = tick_values(range);
    const int decimals = tick_decimals(ticks);
    const int tick_x = bar.x + bar.width;
    for (const double value : ticks) {
        // On a bar 320 high over 0 to 4000, the tick 1000 lies at 0.75 * 319, rounded to 239
        // pixels below the top.
        const double position = (range.high - value) / (range.high - range.low);
        const int y = bar.y + static_cast<int>(std::lround(position * (bar.height - 1)));
        cv::line(picture, {tick_x, y}, {tick_x + tick_length - 1, y}, text_colour, 1, cv::LINE_8);
        // The label starts 4 pixels after its tick, which leaves that much less of the label
        // width.
        const std::string label = fitted(tick_text(value, decimals), tick_label_width - 4, label_scale);
        const cv::Size size = text_size(label, label_scale);
        put_text(picture, label, {tick_x + tick_length + 4, y + size.height / 2}, label_scale);
    }
}

// A title left-aligned above `panel`, its baseline a few pixels over it.
void draw_title(cv::Mat& picture, const std::string& title, const Box& panel) {
    put_text(picture, title, {panel.x, panel.y - 7}, title_scale);
}

}  // namespace

PreviewLayout preview_layout() {
    PreviewLayout layout;
    const int top = margin + title_height;
    layout.depth_panel = {margin, top, panel_width, panel_height};
    layout.colour_bar = {margin + panel_width + bar_gap, top, bar_width, panel_height};
    const int grey_x = layout.colour_bar.x + bar_width + tick_length + tick_label_width + panel_gap;
    layout.grey_panel = {grey_x, top, panel_width, panel_height};
    layout.width = grey_x + panel_width + margin;
    // The caption spans the picture between its margins, so the width has to be set first.
    layout.caption = {margin, top + panel_height, layout.width - 2 * margin, caption_height};
    layout.height = top + panel_height + caption_height + margin / 2;
    return layout;
}

SheetLayout sheet_layout(int frame_count, int columns) {
    SheetLayout layout;
    // At least one column even without frames, which keeps the divisions below defined, and no
    // more columns than frames.
    layout.columns = std::max(1, std::min(columns, frame_count));
    // Rounded up: 5 frames in 3 columns give (5 + 2) / 3 = 2 rows.
    layout.rows = frame_count > 0 ? (frame_count + layout.columns - 1) / layout.columns : 0;
    const int cell_height = sheet_label_height + panel_height + sheet_gap;
    for (int index = 0; index < frame_count; ++index) {
        const int x = margin + (index % layout.columns) * (panel_width + sheet_gap);
        const int y = margin + (index / layout.columns) * cell_height;
        layout.labels.push_back({x, y, panel_width, sheet_label_height});
        layout.panels.push_back({x, y + sheet_label_height, panel_width, panel_height});
    }
    const int grid_width = layout.columns * panel_width + (layout.columns - 1) * sheet_gap;
    layout.colour_bar = {margin + grid_width + bar_gap, margin + sheet_label_height, bar_width, panel_height};
    layout.width = layout.colour_bar.x + bar_width + tick_length + tick_label_width + margin;
    // An empty sheet still keeps the height of one row, which the colour bar needs.
    const int rows = std::max(layout.rows, 1);
    // Each cell height includes a gap below it; the last row's is taken off again.
    layout.height = margin + rows * cell_height - sheet_gap + margin;
    return layout;
}

cv::Mat turbo_colormap() {
    cv::Mat levels(256, 1, CV_8UC1);
    for (int level = 0; level < 256; ++level) levels.at<std::uint8_t>(level) = static_cast<std::uint8_t>(level);
    return turbo_rgb(levels);
}

cv::Mat depth_panel(const cv::Mat& depth, ValueRange range) {
    cv::Mat rgb = turbo_rgb(levels_in(depth, range));
    // Done after colouring, since zero would otherwise look like the range's low end, and before
    // turning, since the mask has the plane's own orientation.
    rgb.setTo(no_depth_colour, depth == 0);
    return turned_clockwise(rgb);
}

cv::Mat grey_panel(const cv::Mat& grey, ValueRange range) {
    cv::Mat rgb;
    cv::cvtColor(levels_in(grey, range), rgb, cv::COLOR_GRAY2RGB);
    return turned_clockwise(rgb);
}

std::vector<double> tick_values(ValueRange range) {
    // The widest step of 1, 2, 2.5 or 5 times a power of ten that still
    // leaves four ticks; a narrower one would crowd the labels.
    const double span = range.high - range.low;
    // For 0 to 4000 the magnitude is 1000: step 1000 leaves five ticks and step 2000 only three,
    // so the ticks are 0, 1000, 2000, 3000 and 4000.
    const double magnitude = std::pow(10.0, std::floor(std::log10(span / 4.0)));
    std::vector<double> best;
    for (const double base : {0.1, 0.2, 0.25, 0.5, 1.0, 2.0, 2.5, 5.0, 10.0}) {
        const double step = base * magnitude;
        // The small allowance keeps a tick that lies on the range's edge when the division comes
        // out a hair off.
        const double first = std::ceil(range.low / step - 1e-9);
        const double last = std::floor(range.high / step + 1e-9);
        if (last - first + 1 < 4) break;
        best.clear();
        for (double k = first; k <= last; ++k) best.push_back(k * step);
    }
    // `best` is either empty or holds at least four ticks, so the ends and the middle serve only
    // when no step was accepted.
    if (best.size() < 3) best = {range.low, (range.low + range.high) / 2.0, range.high};
    return best;
}

cv::Mat draw_preview(const cv::Mat& depth, const cv::Mat& grey, ValueRange depth_range, ValueRange grey_range,
                     InfoValues info) {
    const PreviewLayout layout = preview_layout();
    cv::Mat picture(layout.height, layout.width, CV_8UC3, background_colour);
    depth_panel(depth, depth_range).copyTo(picture(rect(layout.depth_panel)));
    grey_panel(grey, grey_range).copyTo(picture(rect(layout.grey_panel)));
    draw_colour_bar(picture, layout.colour_bar, depth_range);
    draw_title(picture, "depth", layout.depth_panel);
    draw_title(picture, "grey", layout.grey_panel);

    const std::string caption = "info_byte_1: " + std::to_string(info.info_byte_1) + "     info_byte_0: " +
                                std::to_string(info.info_byte_0) + "     info_word: " +
                                std::to_string(info.info_word);
    const cv::Size size = text_size(caption, label_scale);
    // Centres the text by its baseline: in a box 30 high, text 10 high gets its baseline 20 below
    // the top, with 10 free on either side.
    const int baseline_y = layout.caption.y + (layout.caption.height + size.height) / 2;
    put_text(picture, fitted(caption, layout.caption.width, label_scale), {layout.caption.x, baseline_y},
             label_scale);
    return picture;
}

cv::Mat draw_contact_sheet(const std::vector<cv::Mat>& depths, const std::vector<std::string>& names,
                           ValueRange depth_range, int columns) {
    const SheetLayout layout = sheet_layout(static_cast<int>(depths.size()), columns);
    cv::Mat picture(layout.height, layout.width, CV_8UC3, background_colour);
    for (std::size_t index = 0; index < depths.size(); ++index) {
        depth_panel(depths[index], depth_range).copyTo(picture(rect(layout.panels[index])));
        const Box& label = layout.labels[index];
        // `names` may be shorter than `depths`; the frames beyond it get an empty label.
        const std::string name = index < names.size() ? names[index] : std::string();
        put_text(picture, fitted(name, label.width, label_scale), {label.x, label.y + label.height - 6},
                 label_scale);
    }
    // One bar serves the whole sheet because the panels share `depth_range`.
    draw_colour_bar(picture, layout.colour_bar, depth_range);
    return picture;
}

std::vector<std::uint8_t> encode_png(const cv::Mat& rgb) {
    cv::Mat bgr;
    // imencode takes its input as BGR, so without the swap red and blue would trade places in the
    // file.
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    std::vector<std::uint8_t> bytes;
    if (!cv::imencode(".png", bgr, bytes, {cv::IMWRITE_PNG_COMPRESSION, png_compression}))
        throw std::runtime_error("OpenCV could not encode the picture as PNG");
    return bytes;
}

}  // namespace larkspur_frames::preview
