// The module larkspur: its definition, its function table and its one-time
// initialisation.
#include <atomic>
#include <iterator>

#include "call_boundary.hpp"
#include "functions.hpp"

namespace larkspur {

namespace {

constexpr int interpreter_interface_version = 1013;

// The docstrings hold only the signature, so the interpreter sets
// __text_signature__ and leaves __doc__ None.
PyMethodDef function_table[] = {
    {"convert_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&convert_file)),
     METH_FASTCALL | METH_KEYWORDS, "convert_file(source_file, alpha, beta)\n--\n\n"},
    {"read_raw_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&read_raw_file)),
     METH_FASTCALL | METH_KEYWORDS, "read_raw_file(source_file)\n--\n\n"},
};

// The method slot is null because create_module registers the functions itself. function_table has
// no terminating null entry, so it cannot be put here as it stands. The size 0 means the module
// has no state of its own.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "larkspur", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

std::atomic<bool> initialised{false};

// Wraps a call that returns a new reference; null means an exception is pending, and that is
// thrown. A borrowed reference passed here would be released once too often.
PyRef checked(PyObject* new_object) {
    if (!new_object) throw_pending_error();
    return PyRef::steal(new_object);
}

void add_to_all(PyObject* module, PyObject* name) {
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // Only a missing attribute leads to a new list; any other error from the lookup goes on to
        // the caller.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending_error();
        PyErr_Clear();
        all = checked(PyList_New(0));
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw_pending_error();
    }
    if (!PyList_Check(all.get())) throw_error(PyExc_TypeError, "the module's __all__ is not a list");
    if (PyList_Append(all.get(), name) < 0) throw_pending_error();
}

void register_function(PyObject* module, PyMethodDef& entry) {
    PyRef module_name = checked(PyModule_GetNameObject(module));
    // The function object keeps a pointer to the entry, so the entry must outlive it;
    // function_table has static storage.
    PyRef function = checked(PyCMethod_New(&entry, module, module_name.get(), nullptr));
    PyRef name = checked(PyObject_GetAttrString(function.get(), "__name__"));
    add_to_all(module, name.get());
    if (PyObject_SetAttr(module, name.get(), function.get()) < 0) throw_pending_error();
}

PyRef create_module() {
    PyRef module = checked(PyModule_Create2(&module_definition, interpreter_interface_version));
    // The exchange tests and sets in one step, so only one caller ever sees false. It comes after
    // PyModule_Create2, so a failure there leaves the flag unset.
    if (initialised.exchange(true))
        throw_error(PyExc_ImportError, "larkspur can be initialised only once per interpreter process");
    for (PyMethodDef& entry : function_table)
        register_function(module.get(), entry);
    return module;
}

}  // namespace

}  // namespace larkspur

PyMODINIT_FUNC PyInit_larkspur() { return larkspur::call_entry(larkspur::create_module); }
