#include "preview.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iterator>

#include "failure.hpp"
#include "image_encoding.hpp"

namespace larkspur_tof::preview {

namespace {

constexpr int font = cv::FONT_HERSHEY_SIMPLEX;
constexpr double label_scale = 0.42;
constexpr double title_scale = 0.5;

cv::Rect rect(const Box& box) { return {box.x, box.y, box.width, box.height}; }

cv::Size text_size(const std::string& text, double scale, int* baseline = nullptr) {
    int ignored = 0;
    return cv::getTextSize(text, font, scale, 1, baseline ? baseline : &ignored);
}

void put_text(cv::Mat& picture, const std::string& text, cv::Point origin, double scale) {
    cv::putText(picture, text, origin, font, scale, text_colour, 1, cv::LINE_AA);
}

// The text, shortened from the front behind "..." until it fits `width`;
// names of frames differ most at their end. Every character is at least a
// pixel wide, so no more than `width` bytes of the end can fit, and only
// that many shortenings are measured, however long the text.
std::string fitted(const std::string& text, int width, double scale) {
    if (text_size(text, scale).width <= width) return text;
    const std::size_t most = static_cast<std::size_t>(std::max(width, 0));
    for (std::size_t cut = std::max<std::size_t>(1, text.size() - std::min(text.size(), most)); cut < text.size();
         ++cut) {
        std::string shorter = "..." + text.substr(cut);
        if (text_size(shorter, scale).width <= width) return shorter;
    }
    return "...";
}

// As few decimals as show every tick exactly.
int tick_decimals(const std::vector<double>& ticks) {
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

// A whole plane in frame orientation, 240 x 320, over the plane's own memory;
// OpenCV only reads it, though its Mat header has no const form.
cv::Mat plane_mat(const Plane& plane) {
    if (plane.size() != plane_size) raise_failure(Failure{.kind = FailureKind::not_decoded, .image = Image::preview});
    return cv::Mat(static_cast<int>(frame_rows), static_cast<int>(frame_columns), CV_16UC1,
                   const_cast<std::uint16_t*>(plane.data()));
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
        const double position = bar.height > 1 ? double(bar.height - 1 - row) / (bar.height - 1) : 1.0;
        levels.at<std::uint8_t>(row) = cv::saturate_cast<std::uint8_t>(255.0 * position);
    }
    cv::repeat(turbo_rgb(levels), 1, bar.width, picture(rect(bar)));

    const std::vector<double> ticks = tick_values(range);
    const int decimals = tick_decimals(ticks);
    const int tick_x = bar.x + bar.width;
    for (const double value : ticks) {
        const double position = (range.high - value) / (range.high - range.low);
        const int y = bar.y + static_cast<int>(std::lround(position * (bar.height - 1)));
        cv::line(picture, {tick_x, y}, {tick_x + tick_length - 1, y}, text_colour, 1, cv::LINE_8);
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
    layout.caption = {margin, top + panel_height, layout.width - 2 * margin, caption_height};
    layout.height = top + panel_height + caption_height + margin / 2;
    return layout;
}

SheetLayout sheet_layout(int frame_count, int columns) {
    SheetLayout layout;
    layout.columns = std::max(1, std::min(columns, frame_count));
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
    const int rows = std::max(layout.rows, 1);
    layout.height = margin + rows * cell_height - sheet_gap + margin;
    return layout;
}

cv::Mat turbo_colormap() {
    cv::Mat levels(256, 1, CV_8UC1);
    for (int level = 0; level < 256; ++level)
        levels.at<std::uint8_t>(level) = static_cast<std::uint8_t>(level);
    return turbo_rgb(levels);
}

cv::Mat depth_panel(const Plane& depth, ValueRange range) {
    const cv::Mat plane = plane_mat(depth);
    cv::Mat rgb = turbo_rgb(levels_in(plane, range));
    rgb.setTo(no_depth_colour, plane == 0);
    return turned_clockwise(rgb);
}

cv::Mat grey_panel(const Plane& grey, ValueRange range) {
    cv::Mat rgb;
    cv::cvtColor(levels_in(plane_mat(grey), range), rgb, cv::COLOR_GRAY2RGB);
    return turned_clockwise(rgb);
}

std::vector<double> tick_values(ValueRange range) {
    // The widest step of 1, 2, 2.5 or 5 times a power of ten that still
    // leaves four ticks; a narrower one would crowd the labels. Every step is
    // at least span / 400, so a step leaves at most 402 ticks; each is made
    // from its index, as counting on in floating point stalls where the
    // values are far larger than the step.
    const double span = range.high - range.low;
    std::vector<double> best;
    if (std::isfinite(span) && span > 0.0) {
        const double magnitude = std::pow(10.0, std::floor(std::log10(span / 4.0)));
        for (const double base : {0.1, 0.2, 0.25, 0.5, 1.0, 2.0, 2.5, 5.0, 10.0}) {
            const double step = base * magnitude;
            const double first = std::ceil(range.low / step - 1e-9);
            const double last = std::floor(range.high / step + 1e-9);
            const double count = last - first + 1;
            if (!(count >= 4 && count <= 402)) break;
            best.clear();
            for (int k = 0; k < static_cast<int>(count); ++k)
                best.push_back((first + k) * step);
        }
    }
    // Ticks that the precision of the values cannot tell apart say nothing.
    const bool distinct = std::adjacent_find(best.begin(), best.end(), std::greater_equal<>()) == best.end();
    if (best.size() < 3 || !distinct) best = {range.low, (range.low + range.high) / 2.0, range.high};
    return best;
}

double percentile(std::vector<std::uint16_t>& values, double q) {
    // NumPy's default: the rank (n - 1) * q / 100, between the values of the
    // two ranks around it, weighted from the nearer end.
    const double rank = static_cast<double>(values.size() - 1) * (q / 100.0);
    const double below_rank = std::floor(rank);
    const auto below = static_cast<std::size_t>(below_rank);
    const std::size_t above = std::min(below + 1, values.size() - 1);
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(below), values.end());
    const double a = values[below];
    const double b = *std::min_element(values.begin() + static_cast<std::ptrdiff_t>(above), values.end());
    const double t = rank - below_rank;
    const double difference = b - a;
    return t >= 0.5 ? b - difference * (1.0 - t) : a + difference * t;
}

namespace {

// The 1st to 99th percentile of `values`, widened by one either side when
// they are equal, so a flat plane still has a range to map.
ValueRange percentile_range(std::vector<std::uint16_t>& values, ValueRange empty) {
    if (values.empty()) return empty;
    const double low = percentile(values, 1.0);
    const double high = percentile(values, 99.0);
    if (low == high) return {low - 1.0, high + 1.0};
    return {low, high};
}

}  // namespace

ValueRange default_depth_range(const std::vector<const Plane*>& depths) {
    std::vector<std::uint16_t> measured;
    for (const Plane* depth : depths)
        std::copy_if(depth->begin(), depth->end(), std::back_inserter(measured),
                     [](std::uint16_t v) { return v != 0; });
    return percentile_range(measured, {0.0, max_depth});
}

ValueRange grey_stretch_range(const Plane& grey) {
    std::vector<std::uint16_t> values(grey.begin(), grey.end());
    return percentile_range(values, {0.0, 4095.0});
}

cv::Mat draw_preview(const TofImage& frame, std::optional<ValueRange> depth_range) {
    const ValueRange depths = depth_range.value_or(default_depth_range({&frame.depth}));
    const ValueRange greys = grey_stretch_range(frame.grey);
    const PreviewLayout layout = preview_layout();
    cv::Mat picture(layout.height, layout.width, CV_8UC3, background_colour);
    depth_panel(frame.depth, depths).copyTo(picture(rect(layout.depth_panel)));
    grey_panel(frame.grey, greys).copyTo(picture(rect(layout.grey_panel)));
    const ValueRange depth_range_drawn = depths;
    draw_colour_bar(picture, layout.colour_bar, depth_range_drawn);
    draw_title(picture, "depth", layout.depth_panel);
    draw_title(picture, "grey", layout.grey_panel);

    const std::string caption = "info_byte_1: " + std::to_string(frame.info_byte_1) +
                                "     info_byte_0: " + std::to_string(frame.info_byte_0) +
                                "     info_word: " + std::to_string(frame.info_word);
    const cv::Size size = text_size(caption, label_scale);
    const int baseline_y = layout.caption.y + (layout.caption.height + size.height) / 2;
    put_text(picture, fitted(caption, layout.caption.width, label_scale), {layout.caption.x, baseline_y}, label_scale);
    return picture;
}

cv::Mat draw_contact_sheet(const std::vector<SheetEntry>& entries, std::optional<ValueRange> depth_range, int columns) {
    std::vector<const Plane*> depths;
    for (const SheetEntry& entry : entries)
        depths.push_back(&entry.frame->depth);
    const ValueRange range = depth_range.value_or(default_depth_range(depths));
    const SheetLayout layout = sheet_layout(static_cast<int>(entries.size()), columns);
    cv::Mat picture(layout.height, layout.width, CV_8UC3, background_colour);
    for (std::size_t index = 0; index < entries.size(); ++index) {
        depth_panel(*depths[index], range).copyTo(picture(rect(layout.panels[index])));
        const Box& label = layout.labels[index];
        put_text(picture, fitted(entries[index].name, label.width, label_scale), {label.x, label.y + label.height - 6},
                 label_scale);
    }
    draw_colour_bar(picture, layout.colour_bar, range);
    return picture;
}

std::vector<std::uint8_t> encode_png(const cv::Mat& rgb) {
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    return encode_image(".png", bgr, png_parameters(), Image::preview, "");
}

}  // namespace larkspur_tof::preview
