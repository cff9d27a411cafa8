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

int open_read_only(const std::string& path) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// A read that a signal interrupts is repeated; -1 leaves the error in errno.
ssize_t read_retrying(int fd, std::uint8_t* into, std::size_t count) {
    ssize_t got;
    do got = ::read(fd, into, count);
    while (got < 0 && errno == EINTR);
    return got;
}

std::string error_text(int code) {
    char buffer[256];
    // The GNU strerror_r returns its text, which need not be in `buffer`.
    return ::strerror_r(code, buffer, sizeof buffer);
}

// The conventions' sentence for an error met where success was required.
[[noreturn]] void raise_error_result(const std::string& rendering,
                                     std::source_location location = std::source_location::current()) {
    raise_failure(std::string(error_result_sentence) + ": " + rendering, location);
}

}  // namespace

bool is_regular_file(const std::string& path) {
    if (path.find('\0') != std::string::npos) return false;
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

FileContents read_whole_file(const std::string& path, std::size_t limit) {
    FileContents contents;
    if (path.find('\0') != std::string::npos) {
        contents.error = InputError{"InvalidInput", "file name contained an unexpected NUL byte"};
        return contents;
    }
    const int fd = open_read_only(path);
    if (fd < 0) {
        contents.error = OsError{errno};
        return contents;
    }
    const FileDescriptor file(fd);

    // Reading stops one byte past the limit: that byte already tells that the
    // contents are too long.
    const std::size_t wanted = limit + 1;
    auto& bytes = contents.bytes;
    struct stat status;
    if (::fstat(file.get(), &status) == 0 && status.st_size > 0)
        bytes.reserve(std::min(static_cast<std::size_t>(status.st_size), wanted));

    while (bytes.size() < wanted) {
        const std::size_t used = bytes.size();
        if (used == bytes.capacity()) {
            // The buffer is full. One more byte tells whether the file goes on,
            // so a file of the reported size is never copied into a larger buffer.
            std::uint8_t next;
            const ssize_t got = read_retrying(file.get(), &next, 1);
            if (got < 0) contents.error = OsError{errno};  // before anything can change errno
            if (got <= 0) break;
            bytes.reserve(std::min(std::max(2 * used, used + read_chunk), wanted));
            bytes.push_back(next);
            continue;
        }
        bytes.resize(std::min(bytes.capacity(), wanted));
        const ssize_t got = read_retrying(file.get(), bytes.data() + used, bytes.size() - used);
        if (got < 0) contents.error = OsError{errno};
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
    const auto& input = std::get<InputError>(error);
    return "Error { kind: " + std::string(input.kind) + ", message: " + quote_text(input.message) + " }";
}

TofImage load_frame(const std::string& path) {
    const FileContents contents = read_whole_file(path, raw_frame_size);
    if (contents.error) raise_error_result(render_read_error(*contents.error));
    if (contents.bytes.size() != raw_frame_size) raise_failure("Byte image has wrong length!");
    return decode_frame(std::span(contents.bytes.data(), contents.bytes.size()));
}

TofImage read_raw_file(const std::string& path) {
    if (!is_regular_file(path)) raise_failure("Source must be file!");
    return load_frame(path);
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

void convert_file(const std::string& source_path, double alpha, double beta) {
    const std::optional<std::string> directory = output_directory(source_path);
    if (!directory) raise_failure(std::string(absent_value_sentence));
    const std::string grey_path = join_output_path(*directory, "grey.png");
    const std::string depth_path = join_output_path(*directory, "depth.tiff");
    const TofImage image = load_frame(source_path);
    write_depth_image(image, depth_path);
    write_grey_image(image, grey_path, beta, alpha);
}

}  // namespace larkspur_tof
