// larkspur_frames._native: decoded frames as objects whose planes are NumPy
// arrays over the frame's own memory. Files are read, frames decoded and
// images written with the interpreter lock released, so threads run them in
// parallel; failures become Python's own exceptions.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>

#include "lib.hpp"
#include "preview_module.hpp"
#include "python_errors.hpp"
#include "tof_image_decode.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace larkspur_frames {

namespace {

using larkspur_tof::TofImage;

struct Frame {
    TofImage image;
    std::optional<larkspur_tof::FileIdentity> source;  // the file it was read from, never written over
};

using PlaneArray = nb::ndarray<nb::numpy, const std::uint16_t, nb::shape<240, 320>, nb::c_contig>;
using PlaneState = std::tuple<nb::bytes, nb::bytes, int, int, std::uint32_t>;

// The file system's bytes of a str, bytes or os.PathLike path.
std::string path_bytes(nb::handle path) {
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &encoded)) throw nb::python_error();
    nb::object bytes = nb::steal(encoded);
    return std::string(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
}

// The path as os.fspath gives it, for messages and OSError.filename.
nb::object fspath(nb::handle path) {
    PyObject* result = PyOS_FSPath(path.ptr());
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// Runs the interpreter's signal handlers when a signal interrupted a blocking
// read on this thread. A handler's exception stays pending in this thread's
// state, where the failure that follows finds it.
bool signal_handler_raised() {
    nb::gil_scoped_acquire gil;
    return PyErr_CheckSignals() < 0;
}

// The decode keeps no fine plane, so a recording held in memory costs two
// planes a frame.
Frame kept_frame(TofImage image, std::optional<larkspur_tof::FileIdentity> source) {
    return Frame{std::move(image), source};
}

Frame read_frame(nb::handle path) {
    const std::string file = path_bytes(path);
    nb::object filename = fspath(path);
    auto loaded = [&] {
        nb::gil_scoped_release unlocked;
        return larkspur_tof::load_frame_file(file, signal_handler_raised);
    }();
    if (!loaded.ok()) raise_python_error(loaded.failure(), filename);
    return kept_frame(std::move(loaded.value().image), loaded.value().identity);
}

// Holds a buffer export, so the exporter can neither free nor resize the
// memory while it is decoded without the lock.
class BufferView {
public:
    explicit BufferView(nb::handle object) {
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) throw nb::python_error();
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() { PyBuffer_Release(&view_); }
    std::span<const std::uint8_t> bytes() const {
        return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
};

Frame decode_frame(nb::handle data) {
    const BufferView view(data);
    const std::span<const std::uint8_t> bytes = view.bytes();
    if (bytes.size() != larkspur_tof::raw_frame_size) {
        raise_python_error(larkspur_tof::Failure{.kind = larkspur_tof::FailureKind::wrong_size,
                                                 .message = "Byte image has wrong length!",
                                                 .size = bytes.size()},
                           nb::handle());
    }
    TofImage image = [&] {
        nb::gil_scoped_release unlocked;
        return larkspur_tof::decode_frame(bytes);
    }();
    return kept_frame(std::move(image), std::nullopt);
}

// The names the formats go by in Python (conversion.py lists them too, for
// the command's choices), in the order of their enums.
constexpr std::array<const char*, 2> depth_format_names{"tiff", "png"};
constexpr std::array<const char*, 2> compression_names{"small", "fast"};

template <typename Enum, std::size_t count>
Enum named(const std::array<const char*, count>& names, const std::string& name, const char* what) {
    for (std::size_t i = 0; i < count; ++i)
        if (name == names[i]) return static_cast<Enum>(i);
    std::string message = std::string(what) + " must be";
    for (std::size_t i = 0; i < count; ++i) message += std::string(i ? " or '" : " '") + names[i] + "'";
    throw nb::value_error((message + ", not '" + name + "'").c_str());
}

larkspur_tof::ImageFormats image_formats(const std::string& depth_format, int grey_channels,
                                         const std::string& compression) {
    if (grey_channels != 1 && grey_channels != 3)
        throw nb::value_error(("grey_channels must be 1 or 3, not " + std::to_string(grey_channels)).c_str());
    return {.depth_format = named<larkspur_tof::DepthFormat>(depth_format_names, depth_format, "depth_format"),
            .grey_channels = grey_channels,
            .compression = named<larkspur_tof::Compression>(compression_names, compression, "compression")};
}

void write_image_files(const Frame& frame, nb::handle depth_path, nb::handle grey_path, double alpha, double beta,
                       const std::string& temp_tag, const std::string& depth_format, int grey_channels,
                       const std::string& compression) {
    const larkspur_tof::ImagePaths paths{path_bytes(depth_path), path_bytes(grey_path)};
    const larkspur_tof::WriteOptions options{.temp_tag = temp_tag,
                                             .source = frame.source,
                                             .formats = image_formats(depth_format, grey_channels, compression)};
    auto written = [&] {
        nb::gil_scoped_release unlocked;
        return larkspur_tof::write_images(frame.image, paths, {.scale = beta, .offset = alpha}, options);
    }();
    if (!written.ok()) raise_python_error(written.failure(), nb::handle());
}

void write_images(const Frame& frame, nb::handle directory, double alpha, double beta, const std::string& depth_format,
                  int grey_channels, const std::string& compression) {
    const std::string folder = path_bytes(directory);
    const std::string depth_name =
        "depth" + std::string(larkspur_tof::depth_extension(image_formats(depth_format, grey_channels, compression)));
    nb::bytes depth_path(larkspur_tof::join_output_path(folder, depth_name).c_str());
    nb::bytes grey_path(larkspur_tof::join_output_path(folder, "grey.png").c_str());
    write_image_files(frame, depth_path, grey_path, alpha, beta, std::string(larkspur_tof::default_temp_tag),
                      depth_format, grey_channels, compression);
}

// Any file replaced whole through the library's writer, as the images are.
void replace_file(nb::handle path, const nb::bytes& data) {
    const std::string file = path_bytes(path);
    nb::object filename = fspath(path);
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()), data.size());
    const auto refused = [&] {
        nb::gil_scoped_release unlocked;
        return larkspur_tof::replace_file(file, bytes, larkspur_tof::default_temp_tag);
    }();
    if (refused) {
        raise_python_error(larkspur_tof::Failure{.kind = larkspur_tof::FailureKind::os_error,
                                                 .message = std::string(refused->step),
                                                 .error_number = refused->error_number,
                                                 .path = file},
                           filename);
    }
}

PlaneArray plane_array(nb::handle self, const larkspur_tof::Plane& plane) {
    if (plane.size() != larkspur_tof::plane_size) throw std::runtime_error("the frame holds no decoded plane");
    return PlaneArray(plane.data(), {larkspur_tof::frame_rows, larkspur_tof::frame_columns}, self);
}

nb::bytes plane_bytes(const larkspur_tof::Plane& plane) {
    return nb::bytes(plane.data(), plane.size() * sizeof(std::uint16_t));
}

larkspur_tof::Plane plane_from(const nb::bytes& bytes) {
    if (bytes.size() != larkspur_tof::plane_size * sizeof(std::uint16_t))
        throw nb::value_error("a pickled frame plane must hold 76800 16-bit values");
    larkspur_tof::Plane plane(larkspur_tof::plane_size);
    std::memcpy(plane.data(), bytes.c_str(), bytes.size());
    return plane;
}

std::string frame_repr(const Frame& frame) {
    const auto& depth = frame.image.depth;
    std::uint16_t low = 0xFFFF, high = 0;
    for (const std::uint16_t value : depth) {
        if (value == 0) continue;
        low = std::min(low, value);
        high = std::max(high, value);
    }
    std::string text = "<Frame " + std::to_string(larkspur_tof::frame_columns) + "x" +
                       std::to_string(larkspur_tof::frame_rows) + ", depth ";
    text += high == 0 ? "none" : std::to_string(low) + ".." + std::to_string(high);
    text += ", info_word " + std::to_string(frame.image.info_word) + ">";
    return text;
}

}  // namespace

}  // namespace larkspur_frames

NB_MODULE(_native, m) {
    using namespace larkspur_frames;
    m.doc() = "Decoded depth frames with NumPy planes; see the larkspur_frames package.";
    m.attr("FRAME_SIZE") = larkspur_tof::raw_frame_size;
    m.attr("DEFAULT_TEMP_TAG") = std::string(larkspur_tof::default_temp_tag);

    nb::class_<Frame>(m, "Frame", "One decoded frame: its depth and grey planes and its three information values.")
        .def_prop_ro(
            "depth", [](nb::handle self) { return plane_array(self, nb::cast<const Frame&>(self).image.depth); },
            nb::sig("def depth(self) -> numpy.typing.NDArray[numpy.uint16]"),
            "Combined depth values 0..18219 as a read-only (240, 320) uint16 array; 0 means no measurement.")
        .def_prop_ro(
            "grey", [](nb::handle self) { return plane_array(self, nb::cast<const Frame&>(self).image.grey); },
            nb::sig("def grey(self) -> numpy.typing.NDArray[numpy.uint16]"),
            "Twelve-bit grey values 0..4095 as a read-only (240, 320) uint16 array.")
        .def_prop_ro("info_byte_1", [](const Frame& f) { return int{f.image.info_byte_1}; })
        .def_prop_ro("info_byte_0", [](const Frame& f) { return int{f.image.info_byte_0}; })
        .def_prop_ro("info_word", [](const Frame& f) { return f.image.info_word; })
        .def("write_images", &write_images, "directory"_a, "alpha"_a, "beta"_a, nb::kw_only(),
             "depth_format"_a = "tiff", "grey_channels"_a = 3, "compression"_a = "small",
             nb::sig("def write_images(self, directory: str | bytes | os.PathLike[str] | os.PathLike[bytes], "
                     "alpha: float, beta: float, *, depth_format: str = 'tiff', grey_channels: int = 3, "
                     "compression: str = 'small') -> None"),
             "Writes depth.tiff (depth.png for depth_format='png') and grey.png (each grey value v as "
             "|v * beta + alpha|, saturated to 0..255, in 3 equal channels or 1) into `directory`, each "
             "replacing its file whole. compression='fast' trades bytes for time.")
        .def("write_image_files", &write_image_files, "depth_path"_a, "grey_path"_a, "alpha"_a, "beta"_a,
             "temp_tag"_a = std::string(larkspur_tof::default_temp_tag), nb::kw_only(), "depth_format"_a = "tiff",
             "grey_channels"_a = 3, "compression"_a = "small",
             nb::sig("def write_image_files(self, depth_path: str | bytes | os.PathLike[str] | os.PathLike[bytes], "
                     "grey_path: str | bytes | os.PathLike[str] | os.PathLike[bytes], alpha: float, beta: float, "
                     "temp_tag: str = 'larkspur', *, depth_format: str = 'tiff', grey_channels: int = 3, "
                     "compression: str = 'small') -> None"),
             "Writes the two images to the given paths in the formats write_images takes; temporary files "
             "carry `temp_tag` in their names.")
        .def("__repr__", &frame_repr)
        .def("__getstate__",
             [](const Frame& f) {
                 return PlaneState(plane_bytes(f.image.depth), plane_bytes(f.image.grey), f.image.info_byte_1,
                                   f.image.info_byte_0, f.image.info_word);
             })
        .def("__setstate__", [](Frame& f, const PlaneState& state) {
            if (std::get<2>(state) < 0 || std::get<2>(state) > 0xFF || std::get<3>(state) < 0 ||
                std::get<3>(state) > 0xFF || std::get<4>(state) > 0xFFFFFF)
                throw nb::value_error("pickled frame information values must be bytes and a 24-bit word");
            TofImage image;
            image.depth = plane_from(std::get<0>(state));
            image.grey = plane_from(std::get<1>(state));
            image.info_byte_1 = static_cast<std::uint8_t>(std::get<2>(state));
            image.info_byte_0 = static_cast<std::uint8_t>(std::get<3>(state));
            image.info_word = std::get<4>(state);
            new (&f) Frame{std::move(image), std::nullopt};
        });

    m.def("read_frame", &read_frame, "path"_a,
          nb::sig("def read_frame(path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> Frame"),
          "Reads and decodes one raw frame file (any readable file, pipes included).");
    m.def("decode_frame", &decode_frame, "data"_a,
          // NumPy declares an array's buffer protocol to type checkers only from
          // Python 3.12 on, so arrays are named on their own for older versions.
          nb::sig("def decode_frame(data: typing_extensions.Buffer | numpy.typing.NDArray[typing.Any]) -> Frame"),
          "Decodes the 345600 bytes of one raw frame from any buffer.");
    m.def("replace_file", &replace_file, "path"_a, "data"_a,
          nb::sig("def replace_file(path: str | bytes | os.PathLike[str] | os.PathLike[bytes], data: bytes) -> None"),
          "Writes `data` to a temporary file beside `path` and renames it over `path`.");
    register_preview(m);
}
