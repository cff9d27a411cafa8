/*
 * Wraps the picture drawing for Python, taking bound Frame objects instead of raw planes. A call
 * reads what it needs from its Python arguments while it holds the interpreter lock, draws or
 * encodes with the lock released, then takes the lock again to build the result. Finished pictures
 * reach NumPy without a pixel copy, because the array keeps the cv::Mat alive; PNG data is copied
 * into a bytes object. The layout functions only turn the drawing code's boxes into dicts and
 * tuples. register_preview() puts these functions into the module, while frame_png() is left for
 * other C++ code to bind.
 */
#include "preview_functions.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "preview.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace larkspur_frames {

namespace preview = larkspur_tof::preview;

namespace {

using PictureIn = nb::ndarray<const std::uint8_t, nb::shape<-1, -1, 3>, nb::c_contig, nb::device::cpu>;
using PictureOut = nb::ndarray<nb::numpy, std::uint8_t, nb::ndim<3>, nb::c_contig>;
using ColormapOut = nb::ndarray<nb::numpy, std::uint8_t, nb::shape<256, 3>, nb::c_contig>;
using Range = std::optional<std::tuple<double, double>>;

// None from Python arrives as an empty optional and stays empty, which leaves the choice of range
// to the drawing code. A given pair is passed on as (low, high) without a check of its order.
std::optional<preview::ValueRange> value_range(const Range& range) {
    if (!range) return std::nullopt;
    return preview::ValueRange{std::get<0>(*range), std::get<1>(*range)};
}

// A NumPy array that owns the picture's pixels.
template <typename Array>
Array owned_array(cv::Mat picture, std::initializer_list<std::size_t> shape) {
    // Moving the Mat to the heap moves only its header, so the pixels stay where they are. The
    // capsule is the array's owner and deletes the Mat once no array refers to it any more. No
    // strides are passed, so the Mat's rows must lie in memory without gaps.
    auto* kept = new cv::Mat(std::move(picture));
    nb::capsule owner(kept, [](void* pointer) noexcept { delete static_cast<cv::Mat*>(pointer); });
    return Array(kept->data, shape, owner);
}

PictureOut picture_array(cv::Mat picture) {
    // The size is read before the move, since a moved-from cv::Mat has no rows and no columns. A
    // picture of 300 rows and 500 columns becomes an array of shape (300, 500, 3).
    const auto rows = static_cast<std::size_t>(picture.rows);
    const auto columns = static_cast<std::size_t>(picture.cols);
    return owned_array<PictureOut>(std::move(picture), {rows, columns, 3});
}

PictureOut draw_preview(nb::handle frame_object, const Range& depth_range) {
    const Frame& frame = frame_of(frame_object);
    cv::Mat picture;
    {
        // Nothing in this block may touch a Python object. `frame` refers into the object the
        // caller passed, which the call keeps alive, and `picture` is declared outside so that it
        // outlives the block; the array is made only after the lock is back.
        nb::gil_scoped_release unlocked;
        picture = preview::draw_preview(frame.image, value_range(depth_range));
    }
    return picture_array(std::move(picture));
}

// A name as UTF-8, whatever it holds: a character that UTF-8 cannot hold
// (a lone surrogate from an undecodable file name) shows as its escape.
std::string name_text(nb::handle name) {
    nb::str text = nb::str(name);
    nb::object encoded = nb::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    if (!encoded.is_valid()) throw nb::python_error();
    // The explicit size keeps a NUL inside the name, and the copy is complete before `encoded`
    // releases its bytes.
    return std::string(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

PictureOut draw_contact_sheet(const nb::list& frames, const nb::list& names, const Range& depth_range, int columns) {
    // Frames and names are paired by position, so their counts must match: 3 frames with 2 names
    // raises an error that gives both numbers. Two empty lists pass.
    if (frames.size() != names.size())
        throw nb::value_error(("a contact sheet needs one name for each frame: " + std::to_string(frames.size()) +
                               " frames but " + std::to_string(names.size()) + " names")
                                  .c_str());
    if (columns < 1) throw nb::value_error("a contact sheet needs at least one column");
    std::vector<preview::SheetEntry> entries;
    entries.reserve(frames.size());
    // Each entry points at the image inside its frame object, not at a copy, so the frame objects
    // must outlive the drawing. The names become std::string here because that conversion needs
    // the interpreter.
    for (std::size_t index = 0; index < frames.size(); ++index)
        entries.push_back({&frame_of(frames[index]).image, name_text(names[index])});
    cv::Mat picture;
    {
        nb::gil_scoped_release unlocked;
        picture = preview::draw_contact_sheet(entries, value_range(depth_range), columns);
    }
    return picture_array(std::move(picture));
}

nb::bytes png_bytes(const std::vector<std::uint8_t>& bytes) { return nb::bytes(bytes.data(), bytes.size()); }

nb::bytes encode_png(const PictureIn& rgb) {
    // The Mat is only a header over the caller's array, so `rgb` must stay alive until the
    // encoding ends. PictureIn demands C order, which lets OpenCV work out the row step itself:
    // 240 columns give 720 bytes a row. The const_cast is there because the Mat constructor takes
    // a non-const pointer.
    const cv::Mat picture(static_cast<int>(rgb.shape(0)), static_cast<int>(rgb.shape(1)), CV_8UC3,
                          const_cast<std::uint8_t*>(rgb.data()));
    std::vector<std::uint8_t> bytes;
    {
        nb::gil_scoped_release unlocked;
        bytes = preview::encode_png(picture);
    }
    return png_bytes(bytes);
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
    // Zero frames are a valid request, but zero columns are refused before the grid is worked out.
    if (frame_count < 0 || columns < 1) throw nb::value_error("a contact sheet has frames >= 0 and columns >= 1");
    const preview::SheetLayout layout = preview::sheet_layout(frame_count, columns);
    nb::list panels, labels;
    for (const preview::Box& box : layout.panels)
        panels.append(box_tuple(box));
    for (const preview::Box& box : layout.labels)
        labels.append(box_tuple(box));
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

nb::bytes frame_png(nb::handle frame_object) {
    const Frame& frame = frame_of(frame_object);
    std::vector<std::uint8_t> bytes;
    {
        nb::gil_scoped_release unlocked;
        // Drawing and encoding share one unlocked block, as the picture in between never becomes a
        // Python object.
        bytes = preview::encode_png(preview::draw_preview(frame.image));
    }
    return png_bytes(bytes);
}

void register_preview(nb::module_& m) {
    m.def("draw_preview", &draw_preview, "frame"_a, "depth_range"_a = nb::none(),
          nb::sig("def draw_preview(frame: Frame, depth_range: tuple[float, float] | None = None) -> "
                  "numpy.typing.NDArray[numpy.uint8]"),
          "The preview picture of a frame as a new (H, W, 3) uint8 RGB array: depth in TURBO colours over "
          "depth_range (low, high; by default the 1st to 99th percentile of the non-zero depths), grey "
          "stretched from its 1st to 99th percentile to 0..255, and the info values. larkspur_frames.preview() "
          "checks the range.");
    // Unlike draw_preview, this binding gives depth_range no default, so a caller who wants the
    // shared percentile range must pass None.
    m.def("draw_contact_sheet", &draw_contact_sheet, "frames"_a, "names"_a, "depth_range"_a, "columns"_a,
          nb::sig("def draw_contact_sheet(frames: list[Frame], names: list[str], depth_range: tuple[float, float] "
                  "| None, columns: int) -> numpy.typing.NDArray[numpy.uint8]"),
          "The depth panels of several frames, each under its name, in a grid with one colour bar; the range "
          "is shared, by default the 1st to 99th percentile of all their non-zero depths.");
    m.def("encode_png", &encode_png, "rgb"_a, "The PNG file bytes of an (H, W, 3) uint8 RGB array.");
    // The colormap comes as 256 rows of one RGB pixel, 768 bytes in all. Seen as shape (256, 3),
    // the same bytes put entry i in row i, so no reshaping copy is needed.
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
}

}  // namespace larkspur_frames
