/*
 * Sorts the arguments of a fast call into one slot per parameter and turns str objects into native
 * text. bind_arguments places the positional values, then the keyword values through
 * slot_of_keyword, and last looks for required slots still null. The slots must therefore be null
 * on entry, and they hold borrowed references that live only as long as the caller's arguments.
 * Failures leave as a thrown PythonError; one thrown by a conversion run under convert_argument
 * passes through name_failed_argument, which puts the parameter's name into it.
 */
#include "call_arguments.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace larkspur {

namespace {

// The name of the string type a source path must be, in conversion messages.
constexpr const char* string_label = "str";

// "'<type>' object cannot be converted to 'str'", for an object that should be a str.
std::string not_a_string(PyObject* object) {
    std::string message = "'";
    message += type_qualname(object).value_or("<failed to extract type name>");
    message += "' object cannot be converted to '";
    message += string_label;
    message += '\'';
    return message;
}

[[noreturn]] void throw_type_error(const std::string& message) { throw_error(PyExc_TypeError, message.c_str()); }

// One name gives 'a', two give 'a' and 'b', three give 'a', 'b', and 'c': the comma appears only
// from three names on.
std::string quoted_list(const std::vector<std::string_view>& names) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) list += names.size() > 2 ? ", " : " ";
        if (i > 0 && i + 1 == names.size()) list += "and ";
        list += '\'';
        list += names[i];
        list += '\'';
    }
    return list;
}

// The keyword's text for a message, each character that UTF-8 cannot hold
// (a lone surrogate) shown as U+FFFD.
std::string keyword_text(PyObject* keyword) {
    // The copy comes from the interpreter's allocator, so PyMem_Free has to release it.
    std::unique_ptr<Py_UCS4, decltype(&PyMem_Free)> characters(PyUnicode_AsUCS4Copy(keyword), &PyMem_Free);
    if (!characters) throw_pending_error();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(keyword);
    std::replace_if(
        characters.get(), characters.get() + length, [](Py_UCS4 c) { return c >= 0xD800 && c <= 0xDFFF; }, 0xFFFD);
    PyRef text = PyRef::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, characters.get(), length));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (!utf8) throw_pending_error();
    return utf8;
}

// Gives the parameter's index, which is also its slot.
std::size_t slot_of_keyword(const ParameterDescription& parameters, PyObject* keyword) {
    if (!PyUnicode_Check(keyword)) throw_type_error(not_a_string(keyword));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(keyword, &size);
    // Null means that the keyword holds a lone surrogate. It is then reported as unexpected like
    // any other unknown name.
    if (utf8) {
        const std::string_view name(utf8, static_cast<std::size_t>(size));
        const auto found = std::find(parameters.names.begin(), parameters.names.end(), name);
        if (found != parameters.names.end()) return static_cast<std::size_t>(found - parameters.names.begin());
    }
    // Drops the encoding error that a null utf8 left pending, so that the TypeError takes its
    // place; after a plain mismatch there is nothing to drop.
    PyErr_Clear();
    throw_type_error(std::string(parameters.function_name) + "() got an unexpected keyword argument '" +
                     keyword_text(keyword) + "'");
}

}  // namespace

void bind_arguments(const ParameterDescription& parameters, PyObject* const* arguments, Py_ssize_t positional_count,
                    PyObject* keyword_names, std::span<PyObject*> slots) {
    const std::string function = parameters.function_name;
    const auto given = static_cast<std::size_t>(positional_count);
    // Checked before the copy, which would otherwise run past the slots; there must be as many
    // slots as names.
    if (given > parameters.names.size())
        throw_type_error(function + "() takes " + std::to_string(parameters.names.size()) +
                         " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") +
                         " given");
    std::copy_n(arguments, given, slots.begin());

    const Py_ssize_t keyword_count = keyword_names ? PyTuple_GET_SIZE(keyword_names) : 0;
    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
        const std::size_t slot = slot_of_keyword(parameters, PyTuple_GET_ITEM(keyword_names, k));
        // The slot may have been filled by position or by an earlier keyword.
        if (slots[slot])
            throw_type_error(function + "() got multiple values for argument '" + std::string(parameters.names[slot]) +
                             "'");
        // Keyword values follow the positional ones in the order of their names. For
        // convert_file("f", beta=2, alpha=1), beta has k = 0, so arguments[1] goes to slot 2, and
        // arguments[2] goes to slot 1.
        slots[slot] = arguments[positional_count + k];
    }

    std::vector<std::string_view> missing;
    // Slots below `given` were filled by position, so the search starts after them.
    for (std::size_t slot = given; slot < parameters.required; ++slot)
        if (!slots[slot]) missing.push_back(parameters.names[slot]);
    if (!missing.empty())
        throw_type_error(function + "() missing " + std::to_string(missing.size()) + " required positional " +
                         (missing.size() == 1 ? "argument" : "arguments") + ": " + quoted_list(missing));
}

PyRef name_failed_argument(std::string_view parameter, PyRef exception) {
    // Compares the exact type, so subclasses of TypeError keep their own type and text.
    if (Py_TYPE(exception.get()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) return exception;

    std::string text;
    if (PyRef old_text = PyRef::steal(PyObject_Str(exception.get()))) {
        Py_ssize_t size = 0;
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(old_text.get(), &size)) text.assign(utf8, size);
    }
    // Either str() or its encoding failed. WriteUnraisable reports that error and clears it, and a
    // placeholder stands in for the text.
    if (PyErr_Occurred()) {
        PyErr_WriteUnraisable(exception.get());
        const std::optional<std::string> type = type_qualname(exception.get());
        text = type ? "<unprintable " + *type + " object>" : "<unprintable object>";
    }
    const std::string message = "argument '" + std::string(parameter) + "': " + text;
    // Set and fetched back at once, so that the interpreter builds the exception object.
    PyErr_SetString(PyExc_TypeError, message.c_str());
    PyRef renamed = fetch_exception();
    // GetCause gives a new reference and SetCause takes it over, so none is released here.
    if (PyObject* cause = PyException_GetCause(exception.get())) PyException_SetCause(renamed.get(), cause);
    return renamed;
}

// The size is passed along, so a NUL inside the text is kept for later checks on the path. A lone
// surrogate throws the interpreter's encoding error, which name_failed_argument leaves as it is.
std::string convert_str(PyObject* object) {
    if (!PyUnicode_Check(object)) throw_type_error(not_a_string(object));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
    if (!utf8) throw_pending_error();
    return std::string(utf8, static_cast<std::size_t>(size));
}

}  // namespace larkspur
