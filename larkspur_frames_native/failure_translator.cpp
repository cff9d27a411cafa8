/*
 * Turns a caught library failure into a pending Python exception. Nanobind hands over an exception
 * pointer, which is rethrown to learn its type; the failure inside then goes through one switch
 * over its kind, which picks the Python class and leaves the longer messages to helpers. Building
 * a path or a message calls into Python and can fail itself, so a wrapper around the switch lets
 * that second error take the place of the first. No state is kept between calls: a message draws
 * on the failure and on the paths carried with it.
 */
#include "failure_translator.hpp"

#include <nanobind/nanobind.h>

#include <cerrno>
#include <string>

#include "tof_image.hpp"

namespace nb = nanobind;

namespace larkspur_frames {

namespace {

using larkspur_tof::ExportStep;
using larkspur_tof::Failure;
using larkspur_tof::FailureKind;
using larkspur_tof::Image;

// Falls back to the bare word for `none`, so a message still reads as a sentence when the failure
// names no image.
const char* image_name(Image image) {
    switch (image) {
        case Image::depth: return "depth image";
        case Image::grey: return "grey image";
        case Image::preview: return "preview picture";
        case Image::none: break;
    }
    return "image";
}

// In the message "the" and an image name follow the phrase, so each must end where an object can
// stand: `rotate` on the depth image reads "OpenCV failed turning the depth image". `none` shares
// the wording of `encode`.
const char* step_name(ExportStep step) {
    switch (step) {
        case ExportStep::plane: return "copying the plane of";
        case ExportStep::reshape: return "reshaping";
        case ExportStep::rotate: return "turning";
        case ExportStep::colour: return "widening to three channels";
        case ExportStep::scale: return "scaling";
        case ExportStep::encode:
        case ExportStep::none: break;
    }
    return "encoding";
}

// The path a failure names, as the caller gave it when it was one of the
// call's paths, else as a str.
nb::object path_object(const Failure& failure, const std::vector<FilePath>& paths) {
    // Matching is on the file system's bytes, and the match returns the object in the caller's
    // type: a path given as bytes is named as bytes. A path that is none of the call's own takes
    // the fallback.
    for (const FilePath& path : paths)
        if (path.native == failure.path && path.given.is_valid()) return path.given;
    return decoded_path(failure.path);
}

// The path as every message of the package shows it (names.display_name).
nb::object shown_path(const Failure& failure) {
    return nb::module_::import_("larkspur_frames.names").attr("display_name")(decoded_path(failure.path));
}

// Sets `type` with a message formatted as PyUnicode_FromFormat does; %U
// takes a str object, %R its repr.
template <typename... Arguments>
void set_formatted(PyObject* type, const char* format, Arguments... arguments) {
    // When formatting fails, PyUnicode_FromFormat returns null with an exception of its own set,
    // and that one stays pending. The arguments are borrowed pointers: temporaries such as
    // `shown_path(failure).ptr()` live until the caller's full expression ends, which covers their
    // use here.
    nb::object message = nb::steal(PyUnicode_FromFormat(format, arguments...));
    if (message.is_valid()) PyErr_SetObject(type, message.ptr());
}

void set_wrong_size(const Failure& failure) {
    // A failure that carries no size is worded as exceeding one frame: "more than 345600".
    const std::string found =
        failure.size ? std::to_string(*failure.size) : "more than " + std::to_string(larkspur_tof::raw_frame_size);
    // An empty path stands for a buffer: decode_frame raises this kind without a path.
    if (failure.path.empty()) {
        set_formatted(PyExc_ValueError, "the buffer holds %s bytes, but a frame is %zu bytes", found.c_str(),
                      larkspur_tof::raw_frame_size);
        return;
    }
    set_formatted(PyExc_ValueError, "%U holds %s bytes, but a frame is %zu bytes", shown_path(failure).ptr(),
                  found.c_str(), larkspur_tof::raw_frame_size);
}

void set_frame_missing(const Failure& failure) {
    // The frame covers the bytes from `start` up to but not including `end`: frame 2 is bytes
    // 691200 to 1036800.
    const std::uint64_t index = failure.stream_index.value_or(0);
    const std::string start = std::to_string(index * larkspur_tof::raw_frame_size);
    const std::string end = std::to_string((index + 1) * larkspur_tof::raw_frame_size);
    const std::uint64_t size = failure.size.value_or(0);
    // A size below the frame's end, say 1000000 for frame 2, means the file was already too short.
    // With 1036800 or more the size does not explain the loss, so the count of bytes read is given
    // instead.
    const std::string happened = size < (index + 1) * larkspur_tof::raw_frame_size
                                     ? "the stream file now holds only " + std::to_string(size) +
                                           " bytes: it shrank after its frames were listed"
                                     : "only " + std::to_string(failure.bytes_read) +
                                           " of them could be read: the stream file shrank while it was read";
    set_formatted(PyExc_ValueError, "%U: frame %s is bytes %s to %s, but %s", shown_path(failure).ptr(),
                  std::to_string(index).c_str(), start.c_str(), end.c_str(), happened.c_str());
}

void set_not_a_file(const Failure& failure) {
    // A mode of zero gives file_kind nothing to name, so the sentence leaves the kind out.
    if (failure.mode == 0) {
        set_formatted(PyExc_ValueError, "%U is not a regular file, so it holds no frame", shown_path(failure).ptr());
        return;
    }
    nb::object kind = nb::module_::import_("larkspur_frames.names").attr("file_kind")(failure.mode);
    set_formatted(PyExc_ValueError, "%U is %U, not a regular file, so it holds no frame", shown_path(failure).ptr(),
                  kind.ptr());
}

void set_opencv_error(const Failure& failure, const nb::object& path) {
    // This kind is worded without step, code or message; the other OpenCV failure shows all three.
    if (failure.kind == FailureKind::not_encoded) {
        set_formatted(PyExc_RuntimeError, "OpenCV encoded no %s for %R", image_name(failure.image), path.ptr());
        return;
    }
    set_formatted(PyExc_RuntimeError, "OpenCV failed %s the %s %R (error %d): %s", step_name(failure.step),
                  image_name(failure.image), path.ptr(), static_cast<int>(failure.opencv.code),
                  failure.opencv.message.c_str());
}

void set_python_error(const Failure& failure, const std::vector<FilePath>& paths) {
    switch (failure.kind) {
        case FailureKind::interrupted:
            // The translator has to leave an exception set, so with none pending this case goes on
            // to build an OSError from the error number.
            if (PyErr_Occurred()) return;  // the signal handler's exception goes on
            [[fallthrough]];
        case FailureKind::read_error:
        case FailureKind::write_error:
            // PyErr_SetFromErrnoWithFilenameObject reads the number from `errno` and picks the
            // subclass by it: ENOENT gives FileNotFoundError.
            errno = failure.error_number;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path_object(failure, paths).ptr());
            return;
        case FailureKind::wrong_size: set_wrong_size(failure); return;
        case FailureKind::frame_missing: set_frame_missing(failure); return;
        case FailureKind::not_a_file: set_not_a_file(failure); return;
        case FailureKind::source_is_output:
            set_formatted(PyExc_ValueError, "the image path names the frame's own file: %R",
                          path_object(failure, paths).ptr());
            return;
        case FailureKind::nul_in_path: PyErr_SetString(PyExc_ValueError, "embedded null byte"); return;
        case FailureKind::opencv:
        case FailureKind::not_encoded: set_opencv_error(failure, path_object(failure, paths)); return;
        case FailureKind::encoder:
            // The colon is written only when a detail follows it, so a failure without one ends at
            // the step.
            set_formatted(PyExc_RuntimeError, "encoding the %s %R failed while %s%s%s", image_name(failure.image),
                          path_object(failure, paths).ptr(), std::string(failure.write_step).c_str(),
                          failure.detail.empty() ? "" : ": ", failure.detail.c_str());
            return;
        case FailureKind::partial_line:
        case FailureKind::depth_lines_differ:
        case FailureKind::not_decoded:
            PyErr_SetString(PyExc_ValueError, "the frame holds no whole decoded planes");
            return;
        case FailureKind::no_output_directory:
            set_formatted(PyExc_ValueError, "%R names no directory to write into", path_object(failure, paths).ptr());
            return;
        case FailureKind::internal: break;
    }
    PyErr_SetString(PyExc_RuntimeError, failure.detail.c_str());
}

void set_python_error_or_its_own(const Failure& failure, const std::vector<FilePath>& paths) {
    try {
        set_python_error(failure, paths);
    } catch (nb::python_error& error) {
        // A thrown nb::python_error holds the error outside the interpreter; without restore()
        // nothing would be pending on return.
        error.restore();  // making the path or the message failed: that error is the one to see
    }
}

void translate(const std::exception_ptr& exception, void*) {
    try {
        // An exception of another type leaves through this rethrow uncaught, and nanobind offers
        // it to the next translator.
        std::rethrow_exception(exception);
    } catch (const CallFailure& failure) {
        set_python_error_or_its_own(failure.failure(), failure.paths());
    } catch (const larkspur_tof::InternalFailure& failure) {
        // A failure that did not pass through naming() has no caller's paths, so path_object names
        // its file by a decoded str.
        set_python_error_or_its_own(failure.failure(), {});
    }
}

}  // namespace

void register_failure_translator() { nb::register_exception_translator(&translate); }

}  // namespace larkspur_frames
