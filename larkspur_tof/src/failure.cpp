#include "failure.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>
#include <utility>

namespace larkspur_tof {

namespace {

std::atomic<bool> first_failure_reported{false};

// Straight to file descriptor 2, so a diagnostic needs neither a C++ stream
// nor the interpreter. A failed write is dropped: reporting must never fail a call.
void write_to_stderr(std::string_view text) noexcept {
    while (!text.empty()) {
        ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

const char* const backtrace_hint =
    "note: larkspur has no settings and reads no environment variables; to see a stack "
    "backtrace of a failure, run Python under gdb with a breakpoint on __cxa_throw\n";

InternalFailure::InternalFailure(std::string message, std::source_location location)
    : failure_{.message = std::move(message), .location = location} {}

std::string diagnostic_line(const std::string& message, const std::source_location& location) {
    std::string line = "thread '<unnamed>' failed with '";
    line += message;
    line += "' at ";
    line += location.file_name();
    line += ':';
    line += std::to_string(location.line());
    line += ':';
    line += std::to_string(location.column());
    line += '\n';
    return line;
}

void write_diagnostic(const Failure& failure) noexcept {
    if (failure.reported) return;
    try {
        write_to_stderr(diagnostic_line(failure.message, failure.location));
    } catch (...) {
        return;  // no memory for the line: the exception still carries the message
    }
    if (!first_failure_reported.exchange(true)) write_to_stderr(backtrace_hint);
}

void raise_failure(std::string message, std::source_location location) {
    throw InternalFailure(std::move(message), location);
}

void raise_failure(Failure failure) { throw InternalFailure(std::move(failure)); }

void raise_failure_quietly(std::string message, std::source_location location) {
    throw InternalFailure(Failure{.message = std::move(message), .location = location, .reported = true});
}

}  // namespace larkspur_tof
