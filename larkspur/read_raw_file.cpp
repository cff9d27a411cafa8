// read_raw_file(source_file): the decoded planes and information values of one raw frame file.
#include <string>

#include "call_arguments.hpp"
#include "call_boundary.hpp"
#include "call_results.hpp"
#include "functions.hpp"
#include "lib.hpp"

namespace larkspur {

namespace {

constexpr std::string_view parameter_names[] = {"source_file"};
constexpr ParameterDescription parameters{"read_raw_file", parameter_names, 1};

// (depth list, grey list, info_byte_1, info_byte_0, info_word)
PyRef frame_result(const larkspur_tof::TofImage& image) {
    // Each object is owned by a PyRef as soon as it exists, so an exception from a later
    // conversion releases the earlier ones.
    PyRef depth = plane_to_list(image.depth);
    PyRef grey = plane_to_list(image.grey);
    PyRef info_byte_1 = result_object(PyLong_FromUnsignedLong(image.info_byte_1));
    PyRef info_byte_0 = result_object(PyLong_FromUnsignedLong(image.info_byte_0));
    PyRef info_word = result_object(PyLong_FromUnsignedLong(image.info_word));
    // The tuple is made last and filled without a step that can fail in between, so no half-filled
    // tuple is ever returned.
    PyRef result = result_object(PyTuple_New(5));
    // PyTuple_SET_ITEM takes over the reference without checking anything, hence release(); with
    // get() the object would be released twice.
    PyTuple_SET_ITEM(result.get(), 0, depth.release());
    PyTuple_SET_ITEM(result.get(), 1, grey.release());
    PyTuple_SET_ITEM(result.get(), 2, info_byte_1.release());
    PyTuple_SET_ITEM(result.get(), 3, info_byte_0.release());
    PyTuple_SET_ITEM(result.get(), 4, info_word.release());
    return result;
}

}  // namespace

PyObject* read_raw_file(PyObject*, PyObject* const* arguments, Py_ssize_t positional_count, PyObject* keyword_names) {
    return call_entry([&] {
        const auto [source_object] = bind_arguments<1>(parameters, arguments, positional_count, keyword_names);
        const std::string source_file = convert_argument("source_file", [&] { return convert_str(source_object); });
        // The callback lets Python's signal handlers run when a signal interrupts a read. If a
        // handler raises, the exception leaves through this call as a C++ throw, and no result is
        // built.
        const larkspur_tof::TofImage image = larkspur_tof::read_raw_file(source_file, python_signal_raised);
        return frame_result(image);
    });
}

}  // namespace larkspur
