// larkspur_bench_helper: what the Python benchmarks compare the module with,
// linked with the module's own code and the same frame library.
//   read_shared(path)    the module's read_raw_file itself, called directly
//   read_unshared(path)  the same result with one new int object per value
//   prepare_images(path, alpha, beta)  decodes and turns both images, keeps them
//   write_prepared(depth_path, grey_path, png_level)  cv::imwrite of the kept images
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

#include "call_boundary.hpp"
#include "call_results.hpp"
#include "functions.hpp"
#include "lib.hpp"
#include "tof_image.hpp"

namespace {

using larkspur::PyRef;
using larkspur::result_object;

// Makes one PyLong_FromLong call per value, as the counterpart to the sharing in plane_to_list.
// PyList_New leaves the items null, so if an int cannot be made partway, result_object throws and
// the half-filled list is still released correctly.
PyRef unshared_list(const larkspur_tof::Plane& plane) {
    PyRef list = result_object(PyList_New(static_cast<Py_ssize_t>(plane.size())));
    // PyList_SET_ITEM takes over the reference without counting it, hence the release().
    for (std::size_t i = 0; i < plane.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), result_object(PyLong_FromLong(plane[i])).release());
    return list;
}

// Copies the text out, because the UTF-8 buffer belongs to the str object. Anything but a str, or
// a str that UTF-8 cannot hold, is thrown with the interpreter's own exception.
std::string path_argument(PyObject* object) {
    const char* text = PyUnicode_AsUTF8(object);
    if (!text) larkspur::throw_pending_error();
    return text;
}

// METH_O passes a single object, so its address serves as an argument array of length one, with
// null for the keyword names.
PyObject* read_shared(PyObject* module, PyObject* path) { return larkspur::read_raw_file(module, &path, 1, nullptr); }

PyObject* read_unshared(PyObject*, PyObject* path) {
    return larkspur::call_entry([&] {
        const larkspur_tof::TofImage image = larkspur_tof::read_raw_file(path_argument(path));
        PyRef depth = unshared_list(image.depth);
        PyRef grey = unshared_list(image.grey);
        // "N" hands the lists' references over to the tuple.
        return result_object(
            Py_BuildValue("(NNkkk)", depth.release(), grey.release(), static_cast<unsigned long>(image.info_byte_1),
                          static_cast<unsigned long>(image.info_byte_0), static_cast<unsigned long>(image.info_word)));
    });
}

// Kept between calls: prepare_images fills both and write_prepared reads them, so prepare_images
// has to run first.
cv::Mat prepared_depth, prepared_grey;

// The first Mat is only a header over the plane's values, which rotate reads but does not change;
// the const_cast is there because the constructor takes a non-const pointer. The result has its
// own pixels and may outlive the plane, with rows and columns swapped.
cv::Mat turned(const larkspur_tof::Plane& plane) {
    cv::Mat image(static_cast<int>(larkspur_tof::frame_rows), static_cast<int>(larkspur_tof::frame_columns), CV_16UC1,
                  const_cast<std::uint16_t*>(plane.data()));
    cv::Mat out;
    cv::rotate(image, out, cv::ROTATE_90_CLOCKWISE);
    return out;
}

PyObject* prepare_images(PyObject*, PyObject* const* arguments, Py_ssize_t count) {
    return larkspur::call_entry([&] {
        if (count != 3) larkspur::throw_error(PyExc_TypeError, "prepare_images(path, alpha, beta)");
        const double alpha = PyFloat_AsDouble(arguments[1]);
        const double beta = PyFloat_AsDouble(arguments[2]);
        // -1.0 is also a valid number, so a failed conversion is told by the pending exception and
        // not by the value.
        if (PyErr_Occurred()) larkspur::throw_pending_error();
        const larkspur_tof::TofImage image = larkspur_tof::load_frame(path_argument(arguments[0]));
        prepared_depth = turned(image.depth);
        cv::Mat colour;
        cv::cvtColor(turned(image.grey), colour, cv::COLOR_GRAY2BGR, 3);
        // The scale comes first and the offset second, so beta multiplies and alpha is added: with
        // alpha 10 and beta 0.5 a grey value of 100 becomes 60, and 600 gives 310, which saturates
        // to 255.
        cv::convertScaleAbs(colour, prepared_grey, beta, alpha);
        return PyRef::borrow(Py_None);
    });
}

PyObject* write_prepared(PyObject*, PyObject* const* arguments, Py_ssize_t count) {
    return larkspur::call_entry([&] {
        if (count != 3) larkspur::throw_error(PyExc_TypeError, "write_prepared(depth_path, grey_path, png_level)");
        const std::string depth_path = path_argument(arguments[0]);
        const std::string grey_path = path_argument(arguments[1]);
        const long level = PyLong_AsLong(arguments[2]);
        if (PyErr_Occurred()) larkspur::throw_pending_error();
        // The grey image is not tried once the depth image has failed. The PNG level applies to
        // the grey image alone.
        const bool written =
            cv::imwrite(depth_path, prepared_depth) &&
            cv::imwrite(grey_path, prepared_grey, {cv::IMWRITE_PNG_COMPRESSION, static_cast<int>(level)});
        return PyRef::borrow(written ? Py_True : Py_False);
    });
}

// METH_FASTCALL functions have another signature than PyCFunction; the step through void (*)()
// keeps compilers from warning about the cast.
PyMethodDef functions[] = {
    {"read_shared", read_shared, METH_O, nullptr},
    {"read_unshared", read_unshared, METH_O, nullptr},
    {"prepare_images", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&prepare_images)), METH_FASTCALL,
     nullptr},
    {"write_prepared", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&write_prepared)), METH_FASTCALL,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 says that the module keeps its state in globals, as the prepared images are.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "larkspur_bench_helper", nullptr, -1, functions, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_larkspur_bench_helper() { return PyModule_Create(&definition); }
