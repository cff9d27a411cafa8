// larkspur_frames._native: decoded frames as objects whose planes are NumPy
// arrays over the frame's own memory. Files are read, frames decoded and
// images written with the interpreter lock released, so threads run them in
// parallel; failures become Python's own exceptions (failure_translator).
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include "failure.hpp"
#include "failure_translator.hpp"
#include "file_path.hpp"
#include "frame.hpp"
#include "lib.hpp"
#include "pipeline.hpp"
#include "preview_functions.hpp"
#include "tof_image_decode.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace larkspur_frames {

const Frame& frame_of(nb::handle object) {
    if (!nb::isinstance<Frame>(object))
        throw nb::type_error(
            ("a larkspur_frames.Frame is needed, not " + std::string(nb::type_name(object.type()).c_str())).c_str());
    if (!nb::inst_ready(object))
        throw nb::type_error("the Frame is not initialised: frames come from read_frame, decode_frame or pickle");
    return *nb::inst_ptr<Frame>(object);
}

namespace {

using larkspur_tof::TofImage;

using PlaneArray = nb::ndarray<nb::numpy, const std::uint16_t, nb::shape<240, 320>, nb::c_contig>;
using PlaneState = std::tuple<nb::bytes, nb::bytes, int, int, std::uint32_t>;
// Pickled frames before names and positions were kept hold a PlaneState alone.
using NamedState = std::tuple<PlaneState, std::optional<nb::str>, std::optional<std::size_t>>;

// The decode keeps no fine plane, so a recording held in memory costs two
// planes a frame.
Frame kept_frame(TofImage image, std::optional<larkspur_tof::FileIdentity> source) {
    return Frame{std::move(image), source};
}

// `value` as a float, the way float() takes a number: a number's own
// failure (a raising __float__, an int too large) goes on as it is; what is
// no number at all is a TypeError.
double real_number(nb::handle value, const char* name) {
    const bool real = PyFloat_Check(value.ptr()) || (PyNumber_Check(value.ptr()) && !PyComplex_Check(value.ptr()));
    if (!real)
        throw nb::type_error(
            (std::string(name) + " must be a real number, not " + nb::type_name(value.type()).c_str()).c_str());
    const double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return number;
}

// A tag that keeps a temporary file's name one plain name in the target's
// directory: not empty, no "/" or "..", no NUL.
void check_temp_tag(const std::string& tag) {
    if (tag.empty() || tag.find('/') != std::string::npos || tag.find("..") != std::string::npos ||
        tag.find('\0') != std::string::npos)
        throw nb::value_error("temp_tag must be a non-empty name without '/', '..' or NUL");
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
    if (bytes.size() != larkspur_tof::raw_frame_size)
        larkspur_tof::raise_failure(
            larkspur_tof::Failure{.kind = larkspur_tof::FailureKind::wrong_size, .size = bytes.size()});
    nb::gil_scoped_release unlocked;
    return kept_frame(larkspur_tof::decode_frame(bytes), std::nullopt);
}

// A frame of a recording, read as read_frame reads it, named and placed as
// the recording has it, with the file as it was read: (device, inode, size,
// mtime_ns, ctime_ns). Its images are never written over that file.
std::tuple<Frame, std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::int64_t, std::int64_t>> read_located(
    const FilePath& path, std::optional<std::uint64_t> stream_index, std::optional<nb::str> name,
    std::optional<std::size_t> position) {
    larkspur_tof::SourceFrame read = naming({path}, [&] {
        nb::gil_scoped_release unlocked;
        return larkspur_tof::read_frame_at(path.native, stream_index);
    });
    const larkspur_tof::SourceStatus& source = read.source;
    Frame frame = kept_frame(std::move(read.image), source.identity);
    frame.name = std::move(name);
    frame.position = position;
    return {std::move(frame),
            {source.identity.device, source.identity.inode, source.size, source.mtime_ns, source.ctime_ns}};
}

// The names the formats go by in Python (conversion.py lists them too, for
// the command's choices), in the order of their enums.
constexpr std::array<const char*, 2> depth_format_names{"tiff", "png"};
constexpr std::array<const char*, 2> compression_names{"small", "fast"};
constexpr std::array<const char*, 2> orientation_names{"turned", "sensor"};

template <typename Enum, std::size_t count>
Enum named(const std::array<const char*, count>& names, const std::string& name, const char* what) {
    for (std::size_t i = 0; i < count; ++i)
        if (name == names[i]) return static_cast<Enum>(i);
    std::string message = std::string(what) + " must be";
    for (std::size_t i = 0; i < count; ++i)
        message += std::string(i ? " or '" : " '") + names[i] + "'";
    throw nb::value_error((message + ", not '" + name + "'").c_str());
}

larkspur_tof::ImageFormats image_formats(const std::string& depth_format, int grey_channels,
                                         const std::string& compression, const std::string& orientation,
                                         int grey_bits) {
    if (grey_channels != 1 && grey_channels != 3)
        throw nb::value_error(("grey_channels must be 1 or 3, not " + std::to_string(grey_channels)).c_str());
    if (grey_bits != 8 && grey_bits != 16)
        throw nb::value_error(("grey_bits must be 8 or 16, not " + std::to_string(grey_bits)).c_str());
    return {.depth_format = named<larkspur_tof::DepthFormat>(depth_format_names, depth_format, "depth_format"),
            .grey_channels = grey_channels,
            .compression = named<larkspur_tof::Compression>(compression_names, compression, "compression"),
            .orientation = named<larkspur_tof::Orientation>(orientation_names, orientation, "orientation"),
            .grey_bits = grey_bits};
}

// The mapping of 8-bit grey levels; 16-bit grey images map nothing, so they
// take None for alpha and beta.
larkspur_tof::GreyMapping grey_mapping(nb::handle alpha, nb::handle beta, const larkspur_tof::ImageFormats& formats) {
    if (formats.grey_bits == 16 && alpha.is_none() && beta.is_none()) return {};
    const double offset = real_number(alpha, "alpha");
    return {.scale = real_number(beta, "beta"), .offset = offset};
}

// (path written, size, crc32) of each image, for the dataset's index.
using StoredPair = std::tuple<std::tuple<nb::object, std::uint64_t, std::uint32_t>,
                              std::tuple<nb::object, std::uint64_t, std::uint32_t>>;

StoredPair stored_pair(const larkspur_tof::StoredImages& stored) {
    return {{decoded_path(stored.depth.path), stored.depth.size, stored.depth.crc32},
            {decoded_path(stored.grey.path), stored.grey.size, stored.grey.crc32}};
}

larkspur_tof::StoredImages write_paths(const Frame& frame, const FilePath& depth_path, const FilePath& grey_path,
                                       nb::handle alpha, nb::handle beta, const std::string& temp_tag,
                                       const larkspur_tof::ImageFormats& formats, bool publish = true) {
    const larkspur_tof::GreyMapping mapping = grey_mapping(alpha, beta, formats);
    check_temp_tag(temp_tag);
    const larkspur_tof::WriteOptions options{
        .temp_tag = temp_tag, .source = frame.source, .formats = formats, .publish = publish};
    return naming({depth_path, grey_path}, [&] {
        nb::gil_scoped_release unlocked;
        return larkspur_tof::write_images(frame.image, {depth_path.native, grey_path.native}, mapping, options);
    });
}

StoredPair write_image_files(nb::handle self, const FilePath& depth_path, const FilePath& grey_path, nb::handle alpha,
                             nb::handle beta, const std::string& temp_tag, const std::string& depth_format,
                             int grey_channels, const std::string& compression, const std::string& orientation,
                             int grey_bits, bool publish) {
    return stored_pair(write_paths(frame_of(self), depth_path, grey_path, alpha, beta, temp_tag,
                                   image_formats(depth_format, grey_channels, compression, orientation, grey_bits),
                                   publish));
}

void write_images(nb::handle self, const FilePath& directory, nb::handle alpha, nb::handle beta,
                  const std::string& depth_format, int grey_channels, const std::string& compression,
                  const std::string& orientation, int grey_bits) {
    const larkspur_tof::ImageFormats formats =
        image_formats(depth_format, grey_channels, compression, orientation, grey_bits);
    const std::string depth_name = "depth" + std::string(larkspur_tof::depth_extension(formats));
    write_paths(frame_of(self), path_like(directory, larkspur_tof::join_output_path(directory.native, depth_name)),
                path_like(directory, larkspur_tof::join_output_path(directory.native, "grey.png")), alpha, beta,
                std::string(larkspur_tof::default_temp_tag), formats);
}

// Any file replaced whole through the library's writer, as the images are.
void replace_file(const FilePath& path, const nb::bytes& data, const std::string& temp_tag) {
    check_temp_tag(temp_tag);
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()), data.size());
    naming({path}, [&] {
        nb::gil_scoped_release unlocked;
        if (const auto refused = larkspur_tof::replace_file(path.native, bytes, temp_tag)) {
            larkspur_tof::raise_failure(larkspur_tof::Failure{.kind = larkspur_tof::FailureKind::write_error,
                                                              .path = path.native,
                                                              .error_number = refused->error_number,
                                                              .write_step = refused->step});
        }
    });
}

std::optional<nb::object> temporary_tag(const FilePath& name) {
    const auto tag = larkspur_tof::temporary_tag(name.native);
    if (!tag) return std::nullopt;
    return decoded_path(std::string(*tag));
}

PlaneArray plane_array(nb::handle self, const larkspur_tof::Plane& plane) {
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

NamedState frame_state(nb::handle self) {
    const Frame& frame = frame_of(self);
    return NamedState(PlaneState(plane_bytes(frame.image.depth), plane_bytes(frame.image.grey), frame.image.info_byte_1,
                                 frame.image.info_byte_0, frame.image.info_word),
                      frame.name, frame.position);
}

void set_frame_state(Frame& frame, const PlaneState& state) {
    if (std::get<2>(state) < 0 || std::get<2>(state) > 0xFF || std::get<3>(state) < 0 || std::get<3>(state) > 0xFF ||
        std::get<4>(state) > 0xFFFFFF)
        throw nb::value_error("pickled frame information values must be bytes and a 24-bit word");
    TofImage image;
    image.depth = plane_from(std::get<0>(state));
    image.grey = plane_from(std::get<1>(state));
    image.info_byte_1 = static_cast<std::uint8_t>(std::get<2>(state));
    image.info_byte_0 = static_cast<std::uint8_t>(std::get<3>(state));
    image.info_word = std::get<4>(state);
    new (&frame) Frame{std::move(image), std::nullopt};
}

void set_named_state(Frame& frame, const NamedState& state) {
    set_frame_state(frame, std::get<0>(state));
    frame.name = std::get<1>(state);
    frame.position = std::get<2>(state);
}

std::string frame_repr(nb::handle self) {
    const Frame& frame = frame_of(self);
    std::uint16_t low = 0xFFFF, high = 0;
    for (const std::uint16_t value : frame.image.depth) {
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

constexpr const char* path_type = "str | bytes | os.PathLike[str] | os.PathLike[bytes]";
constexpr const char* format_parameters =
    "depth_format: str = 'tiff', grey_channels: int = 3, compression: str = 'small', orientation: str = 'turned', "
    "grey_bits: int = 8";

}  // namespace

}  // namespace larkspur_frames

NB_MODULE(_native, m) {
    using namespace larkspur_frames;
    register_failure_translator();
    m.doc() = "Decoded depth frames with NumPy planes; see the larkspur_frames package.";
    m.attr("FRAME_SIZE") = larkspur_tof::raw_frame_size;

    nb::class_<Frame> frame(m, "Frame",
                            "One decoded frame: its depth and grey planes and its three information values.");
    frame
        .def_prop_ro(
            "depth", [](nb::handle self) { return plane_array(self, frame_of(self).image.depth); },
            nb::sig("def depth(self) -> numpy.typing.NDArray[numpy.uint16]"),
            "Combined depth values 0..18219 as a read-only (240, 320) uint16 array; 0 means no measurement.")
        .def_prop_ro(
            "grey", [](nb::handle self) { return plane_array(self, frame_of(self).image.grey); },
            nb::sig("def grey(self) -> numpy.typing.NDArray[numpy.uint16]"),
            "Twelve-bit grey values 0..4095 as a read-only (240, 320) uint16 array.")
        .def_prop_ro(
            "info_byte_1", [](nb::handle self) { return int{frame_of(self).image.info_byte_1}; },
            nb::sig("def info_byte_1(self) -> int"))
        .def_prop_ro(
            "info_byte_0", [](nb::handle self) { return int{frame_of(self).image.info_byte_0}; },
            nb::sig("def info_byte_0(self) -> int"))
        .def_prop_ro(
            "info_word", [](nb::handle self) { return frame_of(self).image.info_word; },
            nb::sig("def info_word(self) -> int"))
        .def_prop_ro(
            "name", [](nb::handle self) { return frame_of(self).name; }, nb::sig("def name(self) -> str | None"),
            "The frame's name in its recording, such as 'run2/f10', or its file's stem; None for a frame "
            "decoded from bytes.")
        .def_prop_ro(
            "position", [](nb::handle self) { return frame_of(self).position; },
            nb::sig("def position(self) -> int | None"),
            "The frame's index in the recording it was read from; None for any other frame.")
        .def(
            "points",
            [](nb::handle self, double fx, double fy, double cx, double cy, double depth_scale, bool keep_zeros) {
                return depth_points(frame_of(self).image.depth, {fx, fy, cx, cy}, depth_scale, keep_zeros);
            },
            "fx"_a, "fy"_a, "cx"_a, "cy"_a, nb::kw_only(), "depth_scale"_a = 1.0, "keep_zeros"_a = false,
            nb::sig("def points(self, fx: float, fy: float, cx: float, cy: float, *, depth_scale: float = 1.0, "
                    "keep_zeros: bool = False) -> numpy.typing.NDArray[numpy.float32]"),
            "The frame's depth as an (M, 3) float32 point cloud, one (x, y, z) row per pixel in row-major "
            "order, pixels of depth 0 left out unless `keep_zeros` (then at exactly (0, 0, 0)): "
            "z = depth / depth_scale, x = (column - cx) * z / fx, y = (row - cy) * z / fy; x right, y down, "
            "z forward. ValueError when a point of the frame would lie beyond float32's range.")
        .def("write_images", &write_images, "directory"_a, "alpha"_a.none(), "beta"_a.none(), nb::kw_only(),
             "depth_format"_a = "tiff", "grey_channels"_a = 3, "compression"_a = "small", "orientation"_a = "turned",
             "grey_bits"_a = 8,
             nb::sig((std::string("def write_images(self, directory: ") + path_type +
                      ", alpha: float | None, beta: float | None, *, " + format_parameters + ") -> None")
                         .c_str()),
             "Writes depth.tiff (depth.png for depth_format='png') and grey.png (each grey value v as "
             "|v * beta + alpha|, saturated to 0..255, in 3 equal channels or 1) into `directory`, each "
             "replacing its file whole. compression='fast' trades bytes for time. orientation='sensor' "
             "stores the images 320 wide and 240 high as the frame is, instead of turned a quarter "
             "clockwise; grey_bits=16 stores the grey values 0..4095 themselves as a 16-bit grayscale PNG, "
             "for which alpha and beta may be None.")
        .def(
            "write_image_files", &write_image_files, "depth_path"_a, "grey_path"_a, "alpha"_a.none(), "beta"_a.none(),
            "temp_tag"_a = std::string(larkspur_tof::default_temp_tag), nb::kw_only(), "depth_format"_a = "tiff",
            "grey_channels"_a = 3, "compression"_a = "small", "orientation"_a = "turned", "grey_bits"_a = 8,
            "publish"_a = true,
            nb::sig((std::string("def write_image_files(self, depth_path: ") + path_type + ", grey_path: " + path_type +
                     ", alpha: float | None, beta: float | None, temp_tag: str = 'larkspur', *, " + format_parameters +
                     ", publish: bool = True) -> tuple[tuple[str, int, int], tuple[str, int, int]]")
                        .c_str()),
            "Writes the two images to the given paths in the formats write_images takes; temporary files "
            "carry `temp_tag` in their names. Returns (path, size, crc32) of each image, the CRC-32 computed "
            "from the encoded bytes before they were written. With publish=False the images stay in their "
            "temporary files beside the paths, whose paths are returned, for the caller to rename.")
        .def("__repr__", &frame_repr, nb::sig("def __repr__(self) -> str"))
        .def("_repr_png_", &frame_png, nb::sig("def _repr_png_(self) -> bytes"),
             "The frame's preview as PNG bytes, so notebooks show the frame as a picture.")
        .def("__getstate__", &frame_state,
             nb::sig("def __getstate__(self) -> tuple[tuple[bytes, bytes, int, int, int], str | None, int | None]"))
        .def("__setstate__", &set_named_state)
        .def("__setstate__", &set_frame_state)
        // Every pickle protocol, 0 and 1 included, makes an empty frame with
        // Frame.__new__ and hands it its state, as protocol 2 does by itself.
        .def(
            "__reduce__",
            [](nb::handle self) {
                return nb::make_tuple(nb::module_::import_("copyreg").attr("__newobj__"), nb::make_tuple(self.type()),
                                      frame_state(self));
            },
            nb::sig("def __reduce__(self) -> tuple[typing.Any, ...]"));

    m.def("decode_frame", &decode_frame, "data"_a,
          // NumPy declares an array's buffer protocol to type checkers only from
          // Python 3.12 on, so arrays are named on their own for older versions.
          nb::sig("def decode_frame(data: typing_extensions.Buffer | numpy.typing.NDArray[typing.Any]) -> Frame"),
          "Decodes the 345600 bytes of one raw frame from any buffer.");
    m.def("replace_file", &replace_file, "path"_a, "data"_a, "temp_tag"_a = std::string(larkspur_tof::default_temp_tag),
          "Writes `data` to a temporary file beside `path` and renames it over `path`; the temporary file's "
          "name carries `temp_tag`.");
    m.def("temporary_tag", &temporary_tag, "name"_a,
          nb::sig((std::string("def temporary_tag(name: ") + path_type + ") -> str | None").c_str()),
          "The tag in a file name that the writer gave a temporary file (.NAME.TAG.UNIQUE.tmp); None for any "
          "other name.");
    m.def("read_located", &read_located, "path"_a, "stream_index"_a.none(), "name"_a.none(), "position"_a.none(),
          "read_frame for a frame of a recording, the whole file or the frame at stream_index of a stream file: "
          "the frame with its name and position, and the file as it was read (device, inode, size, mtime_ns, "
          "ctime_ns).");
    register_stack(m);
    register_points(m);
    register_preview(m);
}
