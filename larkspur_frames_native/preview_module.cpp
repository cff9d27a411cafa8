/*
 * Wraps the picture drawing for Python, taking NumPy planes together with ranges that the caller
 * has already chosen. Arguments are checked and wrapped in cv::Mat headers under the interpreter
 * lock, the drawing runs without it, and the result is handed to NumPy along with ownership of its
 * pixels. Frame._repr_png_ takes a longer way: it calls the Python preview function, then encodes
 * the array that comes back. Because register_preview() attaches that method to the Frame type, it
 * has to run after Frame is bound.
 */
#include "preview_module.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "preview.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace larkspur_frames {

namespace {

using PlaneIn = nb::ndarray<const std::uint16_t, nb::shape<240, 320>, nb::c_contig, nb::device::cpu>;
using PictureIn = nb::ndarray<const std::uint8_t, nb::shape<-1, -1, 3>, nb::c_contig, nb::device::cpu>;
using PictureOut = nb::ndarray<nb::numpy, std::uint8_t, nb::ndim<3>, nb::c_contig>;
using ColormapOut = nb::ndarray<nb::numpy, std::uint8_t, nb::shape<256, 3>, nb::c_contig>;
using Range = std::tuple<double, double>;

// The result borrows the array's memory, 240 rows of 320 values, and neither copies nor owns it.
// It may be used only while `plane` is alive. PlaneIn's C order is what makes the default row step
// right.
cv::Mat plane_mat(const PlaneIn& plane) {
    // OpenCV only reads the plane; its Mat header has no const form.
    return cv::Mat(static_cast<int>(plane.shape(0)), static_cast<int>(plane.shape(1)), CV_16UC1,
                   const_cast<std::uint16_t*>(plane.data()));
}

preview::ValueRange value_range(const Range& range, const char* what) {
    const auto [low, high] = range;
    // Keeps the rule that ValueRange leaves to its callers. An equal pair such as (500, 500) fails
    // the last test, (0, inf) fails the second, and a NaN fails whichever finite test it meets.
    // `what` puts the argument's name into the message, so the caller can tell which range was
    // wrong.
    if (!std::isfinite(low) || !std::isfinite(high) || !(low < high))
        throw nb::value_error((std::string(what) + " must be two finite numbers with low < high").c_str());
    return {low, high};
}

// A NumPy array that owns the picture's pixels.
template <typename Array>
Array owned_array(cv::Mat picture, std::initializer_list<std::size_t> shape) {
    // The heap Mat takes over the pixel buffer, and the capsule deletes it when the last array
    // that uses it is gone. A Mat left on the stack would free the pixels on return and leave the
    // array pointing at nothing. Rows must be contiguous, as no strides are given.
    auto* kept = new cv::Mat(std::move(picture));
    nb::capsule owner(kept, [](void* pointer) noexcept { delete static_cast<cv::Mat*>(pointer); });
    return Array(kept->data, shape, owner);
}

PictureOut picture_array(cv::Mat picture) {
    // Both numbers must be taken before std::move, which leaves `picture` empty.
    const auto rows = static_cast<std::size_t>(picture.rows);
    const auto columns = static_cast<std::size_t>(picture.cols);
    return owned_array<PictureOut>(std::move(picture), {rows, columns, 3});
}

PictureOut draw_preview(const PlaneIn& depth, const PlaneIn& grey, const Range& depth_range,
                        const Range& grey_range, int info_byte_1, int info_byte_0, std::uint32_t info_word) {
    // Both ranges are checked before any drawing starts, so a bad one costs no work.
    const preview::ValueRange depths = value_range(depth_range, "depth_range");
    const preview::ValueRange greys = value_range(grey_range, "grey_range");
    // These headers share memory with the two arguments, which hold their arrays until the
    // function returns. That covers the unlocked block below.
    const cv::Mat depth_plane = plane_mat(depth), grey_plane = plane_mat(grey);
    cv::Mat picture;
    {
        nb::gil_scoped_release unlocked;
        // The braces fill InfoValues by position. Its first two fields are both int, so a changed
        // field order there would swap the two values without a compiler error.
        picture = preview::draw_preview(depth_plane, grey_plane, depths, greys,
                                        {info_byte_1, info_byte_0, info_word});
    }
    return picture_array(std::move(picture));
}

PictureOut draw_contact_sheet(const std::vector<PlaneIn>& depths, const std::vector<std::string>& names,
                              const Range& depth_range, int columns) {
    // Planes and names are matched by index, so a count mismatch is refused before the planes are
    // wrapped. Two empty lists get past this test.
    if (depths.size() != names.size()) throw nb::value_error("a contact sheet needs one name for each frame");
    if (columns < 1) throw nb::value_error("a contact sheet needs at least one column");
    const preview::ValueRange range = value_range(depth_range, "depth_range");
    std::vector<cv::Mat> planes;
    planes.reserve(depths.size());
    // Only headers are collected, so a sheet of many frames copies no planes at this point.
    // `depths` keeps the arrays alive while the headers are in use.
    for (const PlaneIn& depth : depths) planes.push_back(plane_mat(depth));
    cv::Mat picture;
    {
        nb::gil_scoped_release unlocked;
        picture = preview::draw_contact_sheet(planes, names, range, columns);
    }
    return picture_array(std::move(picture));
}

nb::bytes encode_png(const PictureIn& rgb) {
    // The header views the caller's pixels directly, with three bytes a pixel and no gap between
    // rows. The encoder takes a const Mat, so the cast away from const serves only the
    // constructor.
    const cv::Mat picture(static_cast<int>(rgb.shape(0)), static_cast<int>(rgb.shape(1)), CV_8UC3,
                          const_cast<std::uint8_t*>(rgb.data()));
    std::vector<std::uint8_t> bytes;
    {
        nb::gil_scoped_release unlocked;
        bytes = preview::encode_png(picture);
    }
    // The bytes object copies the encoded data, and making it needs the lock, so it comes after
    // the unlocked block.
    return nb::bytes(bytes.data(), bytes.size());
}

// Jupyter shows an object through this method; the picture is the one
// larkspur_frames.preview.preview draws, so both always agree.
nb::bytes frame_png(nb::handle frame) {
    // The import is made at call time, so loading the extension does not need the Python module.
    // Later calls find it in sys.modules. An exception from the import or from preview() passes on
    // to whoever asked for the picture.
    nb::object drawn = nb::module_::import_("larkspur_frames.preview").attr("preview")(frame);
    // The cast fails with an exception if the result does not fit PictureIn, that is, uint8 with
    // three channels. `drawn` keeps the pixels alive during the encoding.
    return encode_png(nb::cast<PictureIn>(drawn));
}

nb::tuple box_tuple(const preview::Box& box) { return nb::make_tuple(box.x, box.y, box.width, box.height); }

nb::dict preview_layout() {
    const preview::PreviewLayout layout = preview::preview_layout();
    nb::dict result;
    result["depth_panel"] = box_tuple(layout.depth_panel);
    result["colour_bar"] = box_tuple(layout.colour_bar);
    result["grey_panel"] = box_tuple(layout.grey_panel);
    result["caption"] = box_tuple(layout.caption);
    result["width"] = layout.width;
    result["height"] = layout.height;
    return result;
}

nb::dict sheet_layout(int frame_count, int columns) {
    // A count of 0 is allowed, while a negative count or fewer than one column raises ValueError.
    if (frame_count < 0 || columns < 1) throw nb::value_error("a contact sheet has frames >= 0 and columns >= 1");
    const preview::SheetLayout layout = preview::sheet_layout(frame_count, columns);
    nb::list panels, labels;
    // Panels and labels keep the order of the layout, so entry i of both lists belongs to frame i.
    for (const preview::Box& box : layout.panels) panels.append(box_tuple(box));
    for (const preview::Box& box : layout.labels) labels.append(box_tuple(box));
    nb::dict result;
    result["columns"] = layout.columns;
    result["rows"] = layout.rows;
    result["panels"] = panels;
    result["labels"] = labels;
    result["colour_bar"] = box_tuple(layout.colour_bar);
    result["width"] = layout.width;
    result["height"] = layout.height;
    return result;
}

}  // namespace

void register_preview(nb::module_& m) {
    m.def("draw_preview", &draw_preview, "depth"_a, "grey"_a, "depth_range"_a, "grey_range"_a, "info_byte_1"_a,
          "info_byte_0"_a, "info_word"_a,
          "The preview picture of two planes (240 x 320 uint16, frame orientation) as a new (H, W, 3) uint8 "
          "RGB array: depth in TURBO colours over depth_range (low, high), grey stretched so grey_range spans "
          "0..255, and the info values. larkspur_frames.preview() chooses the ranges.");
    m.def("draw_contact_sheet", &draw_contact_sheet, "depths"_a, "names"_a, "depth_range"_a, "columns"_a,
          "The depth panels of several frames, each under its name, in a grid with one colour bar.");
    m.def("encode_png", &encode_png, "rgb"_a, "The PNG file bytes of an (H, W, 3) uint8 RGB array.");
    // The 256 x 1 colormap image holds its RGB triples one after another, so the same memory
    // serves as a (256, 3) array.
    m.def(
        "turbo_colormap", [] { return owned_array<ColormapOut>(preview::turbo_colormap(), {256, 3}); },
        "OpenCV's TURBO colormap as a (256, 3) uint8 RGB array, first entry first.");
    m.def("preview_layout", &preview_layout,
          nb::sig("def preview_layout() -> dict[str, tuple[int, int, int, int] | int]"),
          "Where the parts of a preview lie: boxes (x, y, width, height) and the picture's size.");
    m.def("sheet_layout", &sheet_layout, "frame_count"_a, "columns"_a,
          nb::sig("def sheet_layout(frame_count: int, columns: int) -> "
                  "dict[str, list[tuple[int, int, int, int]] | tuple[int, int, int, int] | int]"),
          "Where the parts of a contact sheet of frame_count frames lie: a panel and a name box for each "
          "frame, row by row, the colour bar, and the picture's size.");

    // Adds a method to a class that is already bound: the scope names the class, and is_method
    // makes the first argument `self`. If the module has no Frame yet, m.attr("Frame") raises and
    // the import fails.
    nb::cpp_function_def(&frame_png, nb::scope(m.attr("Frame")), nb::name("_repr_png_"), nb::is_method(),
                         nb::sig("def _repr_png_(self) -> bytes"),
                         "The frame's preview as PNG bytes, so notebooks show the frame as a picture.");
}

}  // namespace larkspur_frames
