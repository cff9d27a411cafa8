// How the frame library reports failures. Inside the library a failing step
// raises an InternalFailure (a C++ exception) and unwinds, releasing what it
// owns; at its public operations the failure becomes a value, a Failure
// record, which each binding turns into its own kind of exception. Writing
// the diagnostic line is left to the binding, which knows where its process
// wants diagnostics to go.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <variant>

namespace larkspur_tof {

enum class FailureKind {
    internal,          // a failure of the library or its caller's contract
    os_error,          // the operating system refused a read or write: error_number says why
    invalid_input,     // a path refused before the operating system was asked
    not_a_file,        // the source names no regular file
    wrong_size,        // the source does not hold exactly one frame
    source_is_output,  // an output path names the source file itself
    opencv,            // an OpenCV step failed
    interrupted,       // the caller's interruption check ended a blocked read
};

struct Failure {
    FailureKind kind = FailureKind::internal;
    std::string message;                // the whole message, as the extension module raises it
    std::source_location location;      // where the failure was raised
    int error_number = 0;               // os_error: the errno
    std::string path;                   // the file the failure concerns, if one
    std::optional<std::uint64_t> size;  // wrong_size: the bytes found, when known
    bool reported = false;              // its diagnostic was written already
};

class InternalFailure final : public std::exception {
public:
    explicit InternalFailure(Failure failure) : failure_(std::move(failure)) {}
    InternalFailure(std::string message, std::source_location location);

    const char* what() const noexcept override { return failure_.message.c_str(); }
    const std::string& message() const noexcept { return failure_.message; }
    const std::source_location& location() const noexcept { return failure_.location; }
    const Failure& failure() const noexcept { return failure_; }

private:
    Failure failure_;
};

// Stops the current operation with `message`.
[[noreturn]] void raise_failure(std::string message,
                                std::source_location location = std::source_location::current());

// Stops the current operation with a failure that says more than its message.
[[noreturn]] void raise_failure(Failure failure);

// For a failure whose report has already been written, such as one that comes
// back from Python code: it carries no diagnostic of its own.
[[noreturn]] void raise_failure_quietly(std::string message,
                                        std::source_location location = std::source_location::current());

// The diagnostic line of a failure, newline included.
std::string diagnostic_line(const std::string& message, const std::source_location& location);

// The line written after the first diagnostic of the process, newline included.
extern const char* const backtrace_hint;

// Writes the failure's diagnostic line to file descriptor 2, and the backtrace
// hint after the first one of the process. Nothing for a reported failure.
void write_diagnostic(const Failure& failure) noexcept;

// The result of an operation that returns nothing.
struct Done {};

// The value of a public operation, or the failure that stopped it.
template <typename T>
class [[nodiscard]] Outcome {
public:
    Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Outcome(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    T& value() & { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const Failure& failure() const& { return std::get<1>(state_); }
    Failure&& failure() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, Failure> state_;
};

// Runs `operation` and turns an InternalFailure it raises into a failed Outcome.
template <typename Operation>
auto capture_failure(Operation&& operation) -> Outcome<decltype(operation())> {
    try {
        return operation();
    } catch (InternalFailure& failure) {
        return Failure(failure.failure());
    }
}

// Raises the failure of an Outcome again, inside the library.
template <typename T>
T value_or_raise(Outcome<T> outcome) {
    if (!outcome.ok()) raise_failure(std::move(outcome).failure());
    return std::move(outcome).value();
}

}  // namespace larkspur_tof
