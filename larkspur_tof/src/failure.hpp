// The one way an operation of this library stops a call: raise an internal
// failure. It is plain C++ so the frame library can be tested without Python;
// the extension module's call entry is the only place that catches it.
#pragma once

#include <exception>
#include <source_location>
#include <string>

namespace larkspur_tof {

class InternalFailure final : public std::exception {
public:
    InternalFailure(std::string message, std::source_location location);

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    const std::source_location& location() const noexcept { return location_; }

private:
    std::string message_;
    std::source_location location_;
};

// Writes the diagnostic line (and, for the first failure of the process, the
// backtrace hint) to standard error, then throws.
[[noreturn]] void raise_failure(std::string message,
                                std::source_location location = std::source_location::current());

// Throws without writing anything: for a failure whose report has already been
// written, such as one that comes back from Python code.
[[noreturn]] void raise_failure_quietly(std::string message,
                                        std::source_location location = std::source_location::current());

// The diagnostic line as raise_failure writes it, newline included.
std::string diagnostic_line(const std::string& message, const std::source_location& location);

// The line written after the first diagnostic of the process, newline included.
extern const char* const backtrace_hint;

}  // namespace larkspur_tof
