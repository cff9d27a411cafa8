#include "lib.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "failure.hpp"
#include "messages.hpp"
#include "quoted_text.hpp"
#include "tof_image_decode.hpp"

namespace larkspur_tof {

namespace {

constexpr std::size_t read_chunk = 64 * 1024;

struct ErrorKind {
    int code;
    std::string_view name;
};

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

// Closes the descriptor on every way out of the read.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { ::close(fd_); }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// Opens and reads repeat a call that a signal interrupted, once the caller's
// interruption check has had its say; `stop` is set when it asks to end.
int open_read_only(const std::string& path, const Interruption& interrupted, bool& stop) {
    for (;;) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 || errno != EINTR) return fd;
        if (interrupted && interrupted()) {
            stop = true;
            return -1;
        }
    }
}

// -1 leaves the error in errno.
ssize_t read_retrying(int fd, std::uint8_t* into, std::size_t count, const Interruption& interrupted, bool& stop) {
    for (;;) {
        const ssize_t got = ::read(fd, into, count);
        if (got >= 0 || errno != EINTR) return got;
        if (interrupted && interrupted()) {
            stop = true;
            return -1;
        }
    }
}

std::string error_text(int code) {
    char buffer[256];
    // The GNU strerror_r returns its text, which need not be in `buffer`.
    return ::strerror_r(code, buffer, sizeof buffer);
}

// The error of a read, met where the frame's bytes were required.
[[noreturn]] void raise_read_error(const ReadError& error, const std::string& path,
                                   std::source_location location = std::source_location::current()) {
    Failure failure{.kind = FailureKind::invalid_input,
                    .message = std::string(error_result_sentence) + ": " + render_read_error(error),
                    .location = location,
                    .path = path};
    if (const auto* os = std::get_if<OsError>(&error)) {
        failure.kind = FailureKind::os_error;
        failure.error_number = os->code;
    } else if (std::holds_alternative<ReadInterrupted>(error)) {
        failure.kind = FailureKind::interrupted;
        failure.error_number = EINTR;
    }
    raise_failure(std::move(failure));
}

FileIdentity identity_of(const struct stat& status) {
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// The output path names the source file itself, links followed.
bool names_source(const std::string& output, const FileIdentity& source) {
    struct stat status;
    return output.find('\0') == std::string::npos && ::stat(output.c_str(), &status) == 0 &&
           identity_of(status) == source;
}

constexpr std::int32_t source_is_output_code = -5;  // cv::Error::StsBadArg
constexpr std::string_view source_is_output_text = "the path names the source file, which is left unchanged";

void refuse_source_as_output(const ImagePaths& paths, const FileIdentity& source,
                             std::source_location location = std::source_location::current()) {
    const OpenCvError refusal{source_is_output_code, std::string(source_is_output_text)};
    const auto refuse = [&](const std::string& path, std::string message) {
        raise_failure(Failure{.kind = FailureKind::source_is_output,
                              .message = std::move(message),
                              .location = location,
                              .path = path});
    };
    if (names_source(paths.depth, source)) refuse(paths.depth, depth_write_message(paths.depth, refusal));
    if (names_source(paths.grey, source)) refuse(paths.grey, grey_write_message(paths.grey, refusal));
}

}  // namespace

bool is_regular_file(const std::string& path) {
    if (path.find('\0') != std::string::npos) return false;
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

FileContents read_whole_file(const std::string& path, std::size_t limit, const Interruption& interrupted) {
    FileContents contents;
    if (path.find('\0') != std::string::npos) {
        contents.error = InputError{"InvalidInput", "file name contained an unexpected NUL byte"};
        return contents;
    }
    bool stop = false;
    const int fd = open_read_only(path, interrupted, stop);
    if (fd < 0) {
        contents.error = stop ? ReadError(ReadInterrupted{}) : ReadError(OsError{errno});
        return contents;
    }
    const FileDescriptor file(fd);

    // Reading stops one byte past the limit: that byte already tells that the
    // contents are too long.
    const std::size_t wanted = limit + 1;
    auto& bytes = contents.bytes;
    struct stat status;
    if (::fstat(file.get(), &status) == 0) {
        contents.identity = identity_of(status);
        if (S_ISREG(status.st_mode)) contents.size = static_cast<std::uint64_t>(status.st_size);
        if (status.st_size > 0) bytes.reserve(std::min(static_cast<std::size_t>(status.st_size), wanted));
    }
    const auto read_failed = [&] { contents.error = stop ? ReadError(ReadInterrupted{}) : ReadError(OsError{errno}); };

    while (bytes.size() < wanted) {
        const std::size_t used = bytes.size();
        if (used == bytes.capacity()) {
            // The buffer is full. One more byte tells whether the file goes on,
            // so a file of the reported size is never copied into a larger buffer.
            std::uint8_t next;
            const ssize_t got = read_retrying(file.get(), &next, 1, interrupted, stop);
            if (got < 0) read_failed();  // before anything can change errno
            if (got <= 0) break;
            bytes.reserve(std::min(std::max(2 * used, used + read_chunk), wanted));
            bytes.push_back(next);
            continue;
        }
        bytes.resize(std::min(bytes.capacity(), wanted));
        const ssize_t got = read_retrying(file.get(), bytes.data() + used, bytes.size() - used, interrupted, stop);
        if (got < 0) read_failed();
        bytes.resize(used + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (got <= 0) break;
    }
    return contents;
}

std::string_view error_kind_name(int code) {
    const auto found =
        std::find_if(error_kinds.begin(), error_kinds.end(), [code](const ErrorKind& kind) { return kind.code == code; });
    return found == error_kinds.end() ? std::string_view("Uncategorized") : found->name;
}

std::string render_read_error(const ReadError& error) {
    if (const auto* os = std::get_if<OsError>(&error)) {
        return "Os { code: " + std::to_string(os->code) + ", kind: " + std::string(error_kind_name(os->code)) +
               ", message: " + quote_text(error_text(os->code)) + " }";
    }
    if (std::holds_alternative<ReadInterrupted>(error)) return render_read_error(OsError{EINTR});
    const auto& input = std::get<InputError>(error);
    return "Error { kind: " + std::string(input.kind) + ", message: " + quote_text(input.message) + " }";
}

Outcome<FrameFile> load_frame_file(const std::string& path, const Interruption& interrupted) {
    return capture_failure([&] {
        const FileContents contents = read_whole_file(path, raw_frame_size, interrupted);
        if (contents.error) raise_read_error(*contents.error, path);
        if (contents.bytes.size() != raw_frame_size) {
            const bool cut_short = contents.bytes.size() <= raw_frame_size;
            raise_failure(Failure{.kind = FailureKind::wrong_size,
                                  .message = "Byte image has wrong length!",
                                  .location = std::source_location::current(),
                                  .path = path,
                                  .size = cut_short ? std::optional<std::uint64_t>(contents.bytes.size()) : contents.size});
        }
        return FrameFile{decode_frame(std::span(contents.bytes.data(), contents.bytes.size())), contents.identity};
    });
}

Outcome<TofImage> load_frame(const std::string& path, const Interruption& interrupted) {
    Outcome<FrameFile> loaded = load_frame_file(path, interrupted);
    if (!loaded.ok()) return std::move(loaded).failure();
    return std::move(loaded.value().image);
}

Outcome<TofImage> read_raw_file(const std::string& path, const Interruption& interrupted) {
    if (!is_regular_file(path))
        return Failure{.kind = FailureKind::not_a_file, .message = "Source must be file!",
                       .location = std::source_location::current(), .path = path};
    return load_frame(path, interrupted);
}

std::optional<std::string> output_directory(std::string_view source_path) {
    const bool absolute = source_path.starts_with('/');
    // Find where the last component that counts starts: "." is skipped
    // unless it opens a relative path, and so are empty pieces.
    std::optional<std::size_t> last_start;
    std::size_t start = 0;
    while (start <= source_path.size()) {
        const std::size_t end = std::min(source_path.find('/', start), source_path.size());
        const std::string_view component = source_path.substr(start, end - start);
        const bool counts = !component.empty() && (component != "." || (start == 0 && !absolute));
        if (counts) last_start = start;
        start = end + 1;
    }
    if (!last_start) return std::nullopt;  // no name after the root, or nothing at all

    std::string parent(source_path.substr(0, *last_start));
    for (;;) {
        if (parent.size() > 1 && parent.ends_with('/')) {
            parent.pop_back();
        } else if (parent.ends_with("/.")) {
            parent.resize(parent.size() == 2 ? 1 : parent.size() - 2);
        } else {
            break;
        }
    }
    return parent;
}

std::string join_output_path(std::string_view directory, std::string_view file_name) {
    std::string path(directory);
    if (!path.empty() && !path.ends_with('/')) path += '/';
    path += file_name;
    return path;
}

Outcome<Done> write_images(const TofImage& image, const ImagePaths& paths, GreyMapping mapping,
                           const WriteOptions& options) {
    return capture_failure([&] {
        if (options.source) refuse_source_as_output(paths, *options.source);
        if (const auto& formats = options.formats) {
            value_or_raise(write_encoded_image(
                paths.depth, [&] { return encode_depth_file(image.depth, *formats); }, depth_write_message,
                options.temp_tag));
            return value_or_raise(write_encoded_image(
                paths.grey, [&] { return encode_grey_file(image.grey, mapping, *formats); }, grey_write_message,
                options.temp_tag));
        }
        value_or_raise(write_depth_image(image, paths.depth, options.temp_tag));
        return value_or_raise(write_grey_image(image, paths.grey, mapping, options.temp_tag));
    });
}

Outcome<Done> convert_file(const std::string& source_path, GreyMapping mapping, const Interruption& interrupted) {
    return capture_failure([&] {
        const std::optional<std::string> directory = output_directory(source_path);
        if (!directory) raise_failure(std::string(absent_value_sentence));
        const ImagePaths paths{join_output_path(*directory, "depth.tiff"), join_output_path(*directory, "grey.png")};
        const FrameFile frame = value_or_raise(load_frame_file(source_path, interrupted));
        return value_or_raise(write_images(frame.image, paths, mapping, {.source = frame.identity}));
    });
}

}  // namespace larkspur_tof
