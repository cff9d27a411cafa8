#include "call_results.hpp"

#include <algorithm>
#include <vector>

#include "failure.hpp"

namespace larkspur {

namespace {

// An interpreter call that had to give a new object gave none while the
// result was built: the interpreter's error is printed, and the call fails.
[[noreturn]] void raise_api_failure(std::source_location location = std::source_location::current()) {
    PyErr_Print();
    larkspur_tof::raise_failure("Python API call failed", location);
}

// The int objects made for one list, by value, released together.
class IntCache {
public:
    explicit IntCache(std::size_t values) : objects_(values, nullptr) {}
    IntCache(const IntCache&) = delete;
    IntCache& operator=(const IntCache&) = delete;
    ~IntCache() {
        for (PyObject* object : objects_)
            Py_XDECREF(object);
    }
    // One slot per value, null until the value's int has been made.
    PyObject** slots() noexcept { return objects_.data(); }
    // Makes the int of `value` for its empty slot; the cache owns it.
    static PyObject* make(PyObject*& slot, std::uint16_t value) {
        if (!(slot = PyLong_FromLong(value))) raise_api_failure();
        return slot;
    }

private:
    std::vector<PyObject*> objects_;
};

}  // namespace

PyRef plane_to_list(const larkspur_tof::Plane& plane) {
    const std::size_t count = plane.size();
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!list) raise_api_failure();
    const std::uint16_t largest = plane.empty() ? 0 : *std::max_element(plane.begin(), plane.end());
    IntCache ints(std::size_t{largest} + 1);
    // Everything the loop walks is held in locals: each reference count it
    // raises is a store the compiler cannot tell apart from the list, the
    // plane or the cache, so it would otherwise reload them for every item.
    PyObject** const slots = ints.slots();
    PyObject** const items = reinterpret_cast<PyListObject*>(list.get())->ob_item;
    const std::uint16_t* const values = plane.data();
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint16_t value = values[i];
        PyObject* object = slots[value];
        if (!object) [[unlikely]]
            object = IntCache::make(slots[value], value);
        Py_INCREF(object);
        items[i] = object;
    }
    return list;
}

PyRef result_object(PyObject* new_object, std::source_location location) {
    if (!new_object) raise_api_failure(location);
    return PyRef::steal(new_object);
}

}  // namespace larkspur
