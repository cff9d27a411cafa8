// larkspur_bench_helper: what the Python benchmarks compare the module with,
// built from the module's own sources and the same frame library.
//   read_shared(path)    read_raw_file's result, lists built by plane_to_list
//   read_unshared(path)  the same result with one new int object per value
//   prepare_images(path, alpha, beta)  decodes and turns both images, keeps them
//   write_prepared(depth_path, grey_path, png_level)  cv::imwrite of the kept images
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

#include "call_boundary.hpp"
#include "failure_reporting.hpp"
#include "lib.hpp"
#include "tof_image.hpp"

namespace {

using larkspur::PyRef;
using larkspur::result_object;

PyRef unshared_list(const larkspur_tof::Plane& plane) {
    PyRef list = result_object(PyList_New(static_cast<Py_ssize_t>(plane.size())));
    for (std::size_t i = 0; i < plane.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), result_object(PyLong_FromLong(plane[i])).release());
    return list;
}

template <typename ToList>
PyRef frame_result(const larkspur_tof::TofImage& image, ToList&& to_list) {
    PyRef depth = to_list(image.depth);
    PyRef grey = to_list(image.grey);
    PyRef result = result_object(PyTuple_New(5));
    PyTuple_SET_ITEM(result.get(), 0, depth.release());
    PyTuple_SET_ITEM(result.get(), 1, grey.release());
    PyTuple_SET_ITEM(result.get(), 2, result_object(PyLong_FromUnsignedLong(image.info_byte_1)).release());
    PyTuple_SET_ITEM(result.get(), 3, result_object(PyLong_FromUnsignedLong(image.info_byte_0)).release());
    PyTuple_SET_ITEM(result.get(), 4, result_object(PyLong_FromUnsignedLong(image.info_word)).release());
    return result;
}

std::string path_argument(PyObject* object) {
    const char* text = PyUnicode_AsUTF8(object);
    if (!text) larkspur::throw_pending_error();
    return text;
}

PyObject* read_shared(PyObject*, PyObject* path) {
    return larkspur::call_entry([&] {
        return frame_result(larkspur::outcome_value(larkspur_tof::read_raw_file(path_argument(path))),
                            larkspur::plane_to_list);
    });
}

PyObject* read_unshared(PyObject*, PyObject* path) {
    return larkspur::call_entry([&] {
        return frame_result(larkspur::outcome_value(larkspur_tof::read_raw_file(path_argument(path))), unshared_list);
    });
}

cv::Mat prepared_depth, prepared_grey;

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
        if (PyErr_Occurred()) larkspur::throw_pending_error();
        const larkspur_tof::TofImage image =
            larkspur::outcome_value(larkspur_tof::load_frame(path_argument(arguments[0])));
        prepared_depth = turned(image.depth);
        cv::Mat colour;
        cv::cvtColor(turned(image.grey), colour, cv::COLOR_GRAY2BGR, 3);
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
        const bool written = cv::imwrite(depth_path, prepared_depth) &&
                             cv::imwrite(grey_path, prepared_grey, {cv::IMWRITE_PNG_COMPRESSION, static_cast<int>(level)});
        return PyRef::borrow(written ? Py_True : Py_False);
    });
}

PyMethodDef functions[] = {
    {"read_shared", read_shared, METH_O, nullptr},
    {"read_unshared", read_unshared, METH_O, nullptr},
    {"prepare_images", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&prepare_images)), METH_FASTCALL,
     nullptr},
    {"write_prepared", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&write_prepared)), METH_FASTCALL,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "larkspur_bench_helper", nullptr, -1, functions,
                          nullptr,               nullptr,                 nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_larkspur_bench_helper() { return PyModule_Create(&definition); }
