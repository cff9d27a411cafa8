// larkspur_frames._native: decoded frames as objects whose planes are NumPy
// arrays over the frame's own memory, and the functions that read, decode and
// write them (frame_io). This file binds: the names, signatures and
// docstrings Python sees; the work and the argument checks live beside it.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include <string>

#include "failure_translator.hpp"
#include "file_path.hpp"
#include "frame.hpp"
#include "frame_arguments.hpp"
#include "frame_io.hpp"
#include "frame_pickling.hpp"
#include "frame_verdicts.hpp"
#include "pipeline.hpp"
#include "preview_functions.hpp"
#include "replace_file.hpp"
#include "stored_checks.hpp"
#include "tof_image.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace larkspur_frames {

namespace {

// The keyword parameters of both image writers, as their signatures show them.
constexpr const char* format_parameters =
    "depth_format: str = 'tiff', grey_channels: int = 3, compression: str = 'small', orientation: str = 'turned', "
    "grey_bits: int = 8";

}  // namespace

}  // namespace larkspur_frames

// Runs when Python imports _native. The Frame class is bound before the functions that take or
// return frames, and the parts with files of their own add theirs at the end.
NB_MODULE(_native, m) {
    using namespace larkspur_frames;
    register_failure_translator();
    m.doc() = "Decoded depth frames with NumPy planes; see the larkspur_frames package.";
    // Taken from the library's constant, so that Python code need not repeat the number.
    m.attr("FRAME_SIZE") = larkspur_tof::raw_frame_size;
    // The one list of each option's names: the package checks its arguments
    // and the command offers its choices by these.
    m.attr("DEPTH_FORMATS") = name_tuple(depth_format_names);
    // The defaults 'tiff', 'small' and 'turned' are written again as literals, in the arguments of
    // both image writers and in format_parameters, so renaming one of these options means changing
    // it there too.
    m.attr("COMPRESSIONS") = name_tuple(compression_names);
    m.attr("ORIENTATIONS") = name_tuple(orientation_names);

    // No nb::init is bound, so Python cannot make a frame by calling the class. Frames come from
    // the functions that decode and read them, or from unpickling, where Frame.__new__ makes the
    // object that __setstate__ then fills.
    nb::class_<Frame> frame(m, "Frame",
                            "One decoded frame: its depth and grey planes and its three information values.");
    // The properties take `self` as a handle rather than a Frame&, because plane_array needs the
    // Python object beside the plane. alpha and beta have no defaults but accept None, which
    // serves grey_bits=16. The two __setstate__ overloads are tried in the order bound: the state
    // with name and position is a tuple of 3, the older one of planes alone a tuple of 5, so no
    // state fits both. Signatures built from a temporary std::string stay valid because it lives
    // until this whole chained statement ends.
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
                // The braces fill Intrinsics by position, so its fields must stay in the order fx,
                // fy, cx, cy; swapping two would still compile. The plane is passed by reference
                // and read with the interpreter lock released, while the call's `self` keeps the
                // frame alive.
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
        .def("__reduce__", &reduced_frame, nb::sig("def __reduce__(self) -> tuple[typing.Any, ...]"));

    // The signature text only informs readers and type checkers; which buffers are accepted is
    // decided in decode_frame itself.
    m.def("decode_frame", &decode_frame, "data"_a,
          // NumPy declares an array's buffer protocol to type checkers only from
          // Python 3.12 on, so arrays are named on their own for older versions.
          nb::sig("def decode_frame(data: typing_extensions.Buffer | numpy.typing.NDArray[typing.Any]) -> Frame"),
          "Decodes the 345600 bytes of one raw frame from any buffer.");
    // The default tag is the same constant write_image_files uses. There the signature text spells
    // it out as 'larkspur', so a change of the constant has to be repeated in that text, whereas
    // here nanobind writes the signature itself.
    m.def("replace_file", &replace_file, "path"_a, "data"_a, "temp_tag"_a = std::string(larkspur_tof::default_temp_tag),
          "Writes `data` to a temporary file beside `path` and renames it over `path`; the temporary file's "
          "name carries `temp_tag`.");
    // The std::string behind the signature is a temporary that lives until the end of this
    // statement, long enough for def to read it. An nb::sig kept in a variable would be left with
    // a dangling pointer.
    m.def("temporary_tag", &temporary_tag, "name"_a,
          nb::sig((std::string("def temporary_tag(name: ") + path_type + ") -> str | None").c_str()),
          "The tag in a file name that the writer gave a temporary file (.NAME.TAG.UNIQUE.tmp); None for any "
          "other name.");
    // Takes a path and nothing else; a frame inside a stream file, or one that needs a recording's
    // name and position, goes through read_located.
    m.def("read_frame_file", &read_frame_file, "path"_a,
          "read_frame itself: the frame of a regular file of exactly one frame, named by the file's stem.");
    // stream_index, name and position have no defaults, so a caller has to pass None explicitly
    // where one does not apply. The five values describing the file bear the names of the source_
    // column rules in frame_verdicts.cpp, from source_device to source_ctime_ns; a new value here
    // would need a rule there to be checked on resuming.
    m.def("read_located", &read_located, "path"_a, "stream_index"_a.none(), "name"_a.none(), "position"_a.none(),
          "read_frame for a frame of a recording, the whole file or the frame at stream_index of a stream file: "
          "the frame with its name and position, and the file as it was read (device, inode, size, mtime_ns, "
          "ctime_ns).");
    register_stack(m);
    // Adds grey_levels only: depth_points, from the same source file, reaches Python as
    // Frame.points above.
    register_points(m);
    register_preview(m);
    register_stored_checks(m);
    // Besides the function this sets the VERDICT_ constants, without which Python could not read
    // the bytes it returns.
    register_frame_verdicts(m);
}
