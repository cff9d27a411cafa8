// The call entry that every module function and the initialisation share:
// the one place where a failure becomes a Python exception.
#pragma once

#include <exception>
#include <new>

#include "failure.hpp"
#include "failure_reporting.hpp"
#include "pending_exception.hpp"
#include "py_ref.hpp"

namespace larkspur {

// Runs `body`, which returns the call's result as a PyRef, and hands the
// interpreter a new reference, or null with the failure made the pending
// exception. Nothing else in the module catches an internal failure.
template <typename Body>
PyObject* call_entry(Body&& body) noexcept {
    try {
        return body().release();
    } catch (const larkspur_tof::InternalFailure& failure) {
        report_internal_failure(failure.failure());
    } catch (const ResumedFailure& resumed) {
        set_internal_failure(resumed.message);
    } catch (PythonError& error) {
        restore_exception(std::move(error.exception));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& unexpected) {
        set_internal_failure(unexpected.what());
    } catch (...) {
        set_internal_failure("");
    }
    return nullptr;
}

}  // namespace larkspur
