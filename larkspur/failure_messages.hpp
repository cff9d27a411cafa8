// The messages and diagnostics of the module larkspur, worded from the frame
// library's failure records. Nothing here touches Python, so the library's
// tests check the exact texts too.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "failure.hpp"

namespace larkspur {

// The whole message of the InternalFailure that `failure` becomes.
std::string failure_message(const larkspur_tof::Failure& failure);

// The name of the kind of an error number, "Uncategorized" for unlisted ones.
std::string_view error_kind_name(int code);

// `Error { code: C, message: "M" }`, the message as a quoted text.
std::string render_opencv_error(const larkspur_tof::OpenCvError& error);

// The diagnostic line of a failure, newline included.
std::string diagnostic_line(std::string_view message, const std::source_location& location);

// The line written after the first diagnostic of the process, newline included.
extern const char* const backtrace_hint;

// Writes the diagnostic line to file descriptor 2, and the backtrace hint
// after the first one of the process. Errors while writing are ignored.
void write_diagnostic(std::string_view message, const std::source_location& location) noexcept;

}  // namespace larkspur
