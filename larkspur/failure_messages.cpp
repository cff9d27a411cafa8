/*
 * Puts failures into words and writes diagnostics to standard error. failure_message chooses the
 * wording by the failure's kind; OpenCV errors branch again by export step, and failures of
 * writing an image meet in write_message, which gives them one form whether or not OpenCV raised
 * them. write_diagnostic works apart from this: it takes a finished message, adds the source
 * location and sends the line straight to the descriptor. The only changing state is a flag that
 * lets the backtrace hint out once per process.
 */
#include "failure_messages.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "quoted_text.hpp"

namespace larkspur {

namespace {

using larkspur_tof::ExportStep;
using larkspur_tof::Failure;
using larkspur_tof::FailureKind;
using larkspur_tof::Image;
using larkspur_tof::OpenCvError;

// The two sentences that the whole module shares, each worded once: the one
// that stands before ": " and the rendering of an error met where a
// successful result was required, and the one for an absent required value.
constexpr std::string_view error_result_sentence = "An error result was met where success was required";
constexpr std::string_view absent_value_sentence = "A required value was absent";

// OpenCV's codes for a bad argument and for a generic error.
constexpr std::int32_t bad_argument_code = -5;   // cv::Error::StsBadArg
// Given to encoder and write failures that carry no OpenCV error of their own, while the code
// above goes with output paths that are refused.
constexpr std::int32_t generic_error_code = -2;  // cv::Error::StsError

// These texts fill in where neither the system nor OpenCV supplied one. The two NUL texts differ
// by whether the path was to be read or written.
constexpr std::string_view nul_in_read_path_text = "file name contained an unexpected NUL byte";
constexpr std::string_view nul_in_image_path_text = "the passed string contains a NUL byte";
constexpr std::string_view source_is_output_text = "the path names the source file, which is left unchanged";
constexpr std::string_view not_encoded_text = "the encoder produced no image";

struct ErrorKind {
    int code;
    std::string_view name;
};

// The count has to match the entries: with too few, the rest would be filled with code 0 and an
// empty name, and error_kind_name(0) would find that instead of "Uncategorized".
constexpr std::array<ErrorKind, 37> error_kinds{{
    {EPERM, "PermissionDenied"},
    {ENOENT, "NotFound"},
    {EINTR, "Interrupted"},
    {E2BIG, "ArgumentListTooLong"},
    {EAGAIN, "WouldBlock"},
    {ENOMEM, "OutOfMemory"},
    {EACCES, "PermissionDenied"},
    {EBUSY, "ResourceBusy"},
    {EEXIST, "AlreadyExists"},
    {EXDEV, "CrossesDevices"},
    {ENOTDIR, "NotADirectory"},
    {EISDIR, "IsADirectory"},
    {EINVAL, "InvalidInput"},
    {ETXTBSY, "ExecutableFileBusy"},
    {EFBIG, "FileTooLarge"},
    {ENOSPC, "StorageFull"},
    {ESPIPE, "NotSeekable"},
    {EROFS, "ReadOnlyFilesystem"},
    {EMLINK, "TooManyLinks"},
    {EPIPE, "BrokenPipe"},
    {EDEADLK, "Deadlock"},
    {ENAMETOOLONG, "InvalidFilename"},
    {ENOSYS, "Unsupported"},
    {ENOTEMPTY, "DirectoryNotEmpty"},
    {ELOOP, "FilesystemLoop"},
    {EADDRINUSE, "AddrInUse"},
    {EADDRNOTAVAIL, "AddrNotAvailable"},
    {ENETDOWN, "NetworkDown"},
    {ENETUNREACH, "NetworkUnreachable"},
    {ECONNABORTED, "ConnectionAborted"},
    {ECONNRESET, "ConnectionReset"},
    {ENOTCONN, "NotConnected"},
    {ETIMEDOUT, "TimedOut"},
    {ECONNREFUSED, "ConnectionRefused"},
    {EHOSTUNREACH, "HostUnreachable"},
    {ESTALE, "StaleNetworkFileHandle"},
    {EDQUOT, "FilesystemQuotaExceeded"},
}};

// Returning a std::string copies the text before `buffer` goes away.
std::string error_text(int code) {
    char buffer[256];
    // The GNU strerror_r returns its text, which need not be in `buffer`.
    return ::strerror_r(code, buffer, sizeof buffer);
}

// `Os { code: C, kind: K, message: "T" }`
std::string render_os_error(int code) {
    // On Linux, ENOENT gives code 2, kind NotFound and the message "No such file or directory".
    return "Os { code: " + std::to_string(code) + ", kind: " + std::string(error_kind_name(code)) +
           ", message: " + quote_text(error_text(code)) + " }";
}

std::string error_result(std::string_view rendering) {
    return std::string(error_result_sentence) + ": " + std::string(rendering);
}

// The failure of writing an image: the depth image's path is quoted, the grey
// image's shown as it was passed.
std::string write_message(const Failure& failure, const OpenCvError& error) {
    // Only the grey image takes the unquoted form; every other value of failure.image gets the
    // colon and the quoted path.
    const std::string context = failure.image == Image::grey ? "Problem writing the file " + failure.path
                                                             : "Problem writing the file: " + quote_text(failure.path);
    return context + ": " + render_opencv_error(error);
}

// Each step before encoding has its own opening words, followed by the same rendering of OpenCV's
// error.
std::string opencv_message(const Failure& failure) {
    switch (failure.step) {
        case ExportStep::plane: return error_result(render_opencv_error(failure.opencv));
        case ExportStep::reshape: return "Problem during reshaping the image!: " + render_opencv_error(failure.opencv);
        case ExportStep::rotate: return "Problem rotating the image!: " + render_opencv_error(failure.opencv);
        case ExportStep::colour: return "Problem converting the file to color!: " + render_opencv_error(failure.opencv);
        case ExportStep::scale: return "Problem converting to color!: " + render_opencv_error(failure.opencv);
        // Leaves the switch for the write message below. With the steps listed and no default, a
        // compiler can warn when a new one is added.
        case ExportStep::encode:
        case ExportStep::none: break;
    }
    return write_message(failure, failure.opencv);
}

// Shared by all threads and never reset, hence atomic.
std::atomic<bool> first_failure_reported{false};

// Straight to file descriptor 2, so a diagnostic needs neither a C++ stream
// nor the interpreter. A failed write is dropped: reporting must never fail a call.
void write_to_stderr(std::string_view text) noexcept {
    // write may take only part of the text, so the part written is cut off and the rest tried
    // again. A signal's interruption is retried; any other error, or a write of nothing, ends the
    // loop.
    while (!text.empty()) {
        ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

// A code without an entry gives "Uncategorized". The view points to a string literal, so it stays
// valid after the call.
std::string_view error_kind_name(int code) {
    const auto found = std::find_if(error_kinds.begin(), error_kinds.end(),
                                    [code](const ErrorKind& kind) { return kind.code == code; });
    return found == error_kinds.end() ? std::string_view("Uncategorized") : found->name;
}

// Also used for errors put together here: code -2 with the text T gives Error { code: -2, message:
// "T" }.
std::string render_opencv_error(const OpenCvError& error) {
    return "Error { code: " + std::to_string(error.code) + ", message: " + quote_text(error.message) + " }";
}

// Reads only the fields that belong to the kind, so whoever fills a Failure must set those:
// error_number for a read error, for instance, or image and path for a failed write.
std::string failure_message(const Failure& failure) {
    switch (failure.kind) {
        case FailureKind::internal: return failure.detail;
        case FailureKind::not_a_file: return "Source must be file!";
        case FailureKind::nul_in_path:
            // Image::none means that the path was to be read, so there is no output image to name.
            if (failure.image == Image::none)
                return error_result("Error { kind: InvalidInput, message: " + quote_text(nul_in_read_path_text) + " }");
            return write_message(failure, {bad_argument_code, std::string(nul_in_image_path_text)});
        // Both carry an errno value and are worded alike; an interruption shows as kind
        // Interrupted when that value is EINTR.
        case FailureKind::read_error:
        case FailureKind::interrupted: return error_result(render_os_error(failure.error_number));
        case FailureKind::wrong_size:
        case FailureKind::frame_missing: return "Byte image has wrong length!";
        case FailureKind::no_output_directory: return std::string(absent_value_sentence);
        case FailureKind::source_is_output:
            return write_message(failure, {bad_argument_code, std::string(source_is_output_text)});
        case FailureKind::opencv: return opencv_message(failure);
        // Without a detail from the encoder, the name of the step that failed serves as the
        // message.
        case FailureKind::encoder:
            return write_message(failure, {generic_error_code,
                                           failure.detail.empty() ? std::string(failure.write_step) : failure.detail});
        // Bytes are counted from 0, so the first missing index equals the size: an input of 100
        // bytes holds 0 to 99 and lacks byte 100. A size that was not set is shown as 0.
        case FailureKind::partial_line:
            return "Index out of range: the frame input holds " + std::to_string(failure.size.value_or(0)) +
                   " bytes, and byte " + std::to_string(failure.size.value_or(0)) + " is missing";
        case FailureKind::depth_lines_differ: return "Depth and fine depth are different length!";
        case FailureKind::not_decoded: return "Image not decoded!";
        case FailureKind::not_encoded:
            return write_message(failure, {generic_error_code, std::string(not_encoded_text)});
        // On Linux, error number 28 gives "No space left on device (os error 28) while " and then
        // the step.
        case FailureKind::write_error:
            // A refused write is told with OpenCV's generic code and the system's reason.
            return write_message(failure, {generic_error_code, error_text(failure.error_number) + " (os error " +
                                                                   std::to_string(failure.error_number) + ") while " +
                                                                   std::string(failure.write_step)});
    }
    // Reached only by a kind without a case above; there is no default, so that a compiler can
    // point out a kind left out.
    return failure.detail;
}

// Ends with its own line break, because write_to_stderr adds none.
const char* const backtrace_hint =
    "note: larkspur has no settings and reads no environment variables; to see a stack "
    "backtrace of a failure, run Python under gdb with a breakpoint on __cxa_throw\n";

// The location is given as file, line and column, so the text ends in the form ' at name.cpp:12:5
// and a line break.
std::string diagnostic_line(std::string_view message, const std::source_location& location) {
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

// Building the line allocates and may throw, and leaving a noexcept function that way would end
// the process, hence the catch.
void write_diagnostic(std::string_view message, const std::source_location& location) noexcept {
    try {
        write_to_stderr(diagnostic_line(message, location));
    } catch (...) {
        // The flag is still unset here, so the hint comes with the next diagnostic that can be
        // written.
        return;  // no memory for the line: the exception still carries the message
    }
    // exchange sets the flag and returns its old value in one step, so when several threads fail
    // together only one of them sees false and writes the hint.
    if (!first_failure_reported.exchange(true)) write_to_stderr(backtrace_hint);
}

}  // namespace larkspur
