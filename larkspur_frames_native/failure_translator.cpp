#include "failure_translator.hpp"

#include <nanobind/nanobind.h>

#include <cerrno>
#include <string>

#include "failure.hpp"
#include "file_path.hpp"
#include "tof_image.hpp"

namespace nb = nanobind;

namespace larkspur_frames {

namespace {

using larkspur_tof::ExportStep;
using larkspur_tof::Failure;
using larkspur_tof::FailureKind;
using larkspur_tof::Image;

const char* image_name(Image image) {
    switch (image) {
        case Image::depth: return "depth image";
        case Image::grey: return "grey image";
        case Image::preview: return "preview picture";
        case Image::none: break;
    }
    return "image";
}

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

// Sets `type` with a message formatted as PyUnicode_FromFormat does; %R of
// the path gives it as Python shows it.
template <typename... Arguments>
void set_formatted(PyObject* type, const char* format, Arguments... arguments) {
    nb::object message = nb::steal(PyUnicode_FromFormat(format, arguments...));
    if (message.is_valid()) PyErr_SetObject(type, message.ptr());
}

void set_wrong_size(const Failure& failure) {
    const std::string found = failure.size ? std::to_string(*failure.size)
                                           : "more than " + std::to_string(larkspur_tof::raw_frame_size);
    if (failure.path.empty()) {
        set_formatted(PyExc_ValueError, "the buffer holds %s bytes, but a frame is %zu bytes", found.c_str(),
                      larkspur_tof::raw_frame_size);
        return;
    }
    set_formatted(PyExc_ValueError, "%R holds %s bytes, but a frame is %zu bytes", spelled_path(failure.path).ptr(),
                  found.c_str(), larkspur_tof::raw_frame_size);
}

void set_opencv_error(const Failure& failure) {
    nb::object path = spelled_path(failure.path);
    if (failure.kind == FailureKind::not_encoded) {
        set_formatted(PyExc_RuntimeError, "OpenCV encoded no %s for %R", image_name(failure.image), path.ptr());
        return;
    }
    set_formatted(PyExc_RuntimeError, "OpenCV failed %s the %s %R (error %d): %s", step_name(failure.step),
                  image_name(failure.image), path.ptr(), static_cast<int>(failure.opencv.code),
                  failure.opencv.message.c_str());
}

void set_python_error(const Failure& failure) {
    switch (failure.kind) {
        case FailureKind::interrupted:
            if (PyErr_Occurred()) return;  // the signal handler's exception goes on
            [[fallthrough]];
        case FailureKind::read_error:
        case FailureKind::write_error:
            errno = failure.error_number;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, spelled_path(failure.path).ptr());
            return;
        case FailureKind::wrong_size: set_wrong_size(failure); return;
        case FailureKind::source_is_output:
            set_formatted(PyExc_ValueError, "the image path names the frame's own file: %R",
                          spelled_path(failure.path).ptr());
            return;
        case FailureKind::nul_in_path: PyErr_SetString(PyExc_ValueError, "embedded null byte"); return;
        case FailureKind::opencv:
        case FailureKind::not_encoded: set_opencv_error(failure); return;
        case FailureKind::not_a_file:
            set_formatted(PyExc_ValueError, "%R is not a regular file", spelled_path(failure.path).ptr());
            return;
        case FailureKind::no_output_directory:
            set_formatted(PyExc_ValueError, "%R names no directory to write into", spelled_path(failure.path).ptr());
            return;
        case FailureKind::internal: break;
    }
    PyErr_SetString(PyExc_RuntimeError, failure.detail.c_str());
}

void translate(const std::exception_ptr& exception, void*) {
    try {
        std::rethrow_exception(exception);
    } catch (const larkspur_tof::InternalFailure& failure) {
        try {
            set_python_error(failure.failure());
        } catch (nb::python_error& error) {
            error.restore();  // making the path object failed: that error is the one to see
        }
    }
}

}  // namespace

void register_failure_translator() { nb::register_exception_translator(&translate); }

}  // namespace larkspur_frames
