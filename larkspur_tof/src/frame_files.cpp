#include "frame_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "block_pool.hpp"
#include "failure.hpp"
#include "file_descriptor.hpp"
#include "tof_image_decode.hpp"

namespace larkspur_tof {

namespace {

constexpr std::size_t read_chunk = 64 * 1024;

// The open or read of `path` failed with errno, or was interrupted on request.
[[noreturn]] void raise_read_error(const std::string& path, bool stopped, int error_number,
                                   std::source_location location = std::source_location::current()) {
    raise_failure(Failure{.kind = stopped ? FailureKind::interrupted : FailureKind::read_error,
                          .path = path,
                          .error_number = stopped ? EINTR : error_number},
                  location);
}

// Opens and reads repeat a call that a signal interrupted, once the caller's
// interruption check has had its say.
int open_read_only(const std::string& path, const Interruption& interrupted) {
    for (;;) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) return fd;
        const int error_number = errno;
        const bool stop = error_number == EINTR && interrupted && interrupted();
        if (error_number != EINTR || stop) raise_read_error(path, stop, error_number);
    }
}

std::size_t read_retrying(int fd, std::uint8_t* into, std::size_t count, const std::string& path,
                          const Interruption& interrupted) {
    for (;;) {
        const ssize_t got = ::read(fd, into, count);
        if (got >= 0) return static_cast<std::size_t>(got);
        const int error_number = errno;
        const bool stop = error_number == EINTR && interrupted && interrupted();
        if (error_number != EINTR || stop) raise_read_error(path, stop, error_number);
    }
}

FileIdentity identity_of(const struct stat& status) {
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

SourceStatus source_status(const struct stat& status) {
    return SourceStatus{.identity = identity_of(status),
                        .size = static_cast<std::uint64_t>(status.st_size),
                        .mtime_ns = nanoseconds(status.st_mtim),
                        .ctime_ns = nanoseconds(status.st_ctim)};
}

int open_without_blocking(const std::string& path) {
    for (;;) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) return fd;
        if (errno != EINTR) raise_read_error(path, false, errno);
    }
}

// Up to `count` bytes from `offset`, fewer only at the end of the file.
std::size_t read_at(int fd, std::uint8_t* into, std::size_t count, std::uint64_t offset, const std::string& path) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(fd, into + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) raise_read_error(path, false, errno);
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// The failure of a file that does not hold the frame asked for. `status` is
// the file's when it was opened, `count` the bytes the read gave.
[[noreturn]] void raise_missing_frame(const std::string& path, std::optional<std::uint64_t> stream_index,
                                      const struct stat& status, std::size_t count,
                                      std::source_location location = std::source_location::current()) {
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (stream_index)
        raise_failure(Failure{.kind = FailureKind::frame_missing,
                              .path = path,
                              .size = size,
                              .stream_index = stream_index,
                              .bytes_read = count},
                      location);
    // A file of a frame's size that the read found shorter or longer changed
    // while it was read: the read tells how much it held then.
    Failure failure{.kind = FailureKind::wrong_size, .path = path};
    if (size != raw_frame_size)
        failure.size = size;
    else if (count < raw_frame_size)
        failure.size = count;
    raise_failure(std::move(failure), location);
}

}  // namespace

bool is_regular_file(const std::string& path) {
    if (path.find('\0') != std::string::npos) return false;
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

FileContents read_whole_file(const std::string& path, std::size_t limit, const Interruption& interrupted) {
    if (path.find('\0') != std::string::npos) raise_failure(Failure{.kind = FailureKind::nul_in_path, .path = path});
    const FileDescriptor file(open_read_only(path, interrupted));

    // Reading stops one byte past the limit: that byte already tells that the
    // contents are too long.
    const std::size_t wanted = limit + 1;
    FileContents contents;
    auto& bytes = contents.bytes;
    struct stat status;
    if (::fstat(file.get(), &status) == 0) {
        contents.identity = identity_of(status);
        if (S_ISREG(status.st_mode)) contents.size = static_cast<std::uint64_t>(status.st_size);
        if (status.st_size > 0) bytes.reserve(std::min(static_cast<std::size_t>(status.st_size), wanted));
    }
    while (bytes.size() < wanted) {
        const std::size_t used = bytes.size();
        if (used == bytes.capacity()) {
            // The buffer is full. One more byte tells whether the file goes on,
            // so a file of the reported size is never copied into a larger buffer.
            std::uint8_t next;
            if (read_retrying(file.get(), &next, 1, path, interrupted) == 0) break;
            bytes.reserve(std::min(std::max(2 * used, used + read_chunk), wanted));
            bytes.push_back(next);
            continue;
        }
        bytes.resize(std::min(bytes.capacity(), wanted));
        const std::size_t got = read_retrying(file.get(), bytes.data() + used, bytes.size() - used, path, interrupted);
        bytes.resize(used + got);
        if (got == 0) break;
    }
    return contents;
}

SourceFrame read_frame_at(const std::string& path, std::optional<std::uint64_t> stream_index) {
    if (path.find('\0') != std::string::npos) raise_failure(Failure{.kind = FailureKind::nul_in_path, .path = path});
    const FileDescriptor file(open_without_blocking(path));
    struct stat status;
    if (::fstat(file.get(), &status) != 0) raise_read_error(path, false, errno);
    if (S_ISDIR(status.st_mode)) raise_read_error(path, false, EISDIR);
    if (!S_ISREG(status.st_mode))
        raise_failure(Failure{.kind = FailureKind::not_a_file, .path = path, .mode = status.st_mode});

    const auto size = static_cast<std::uint64_t>(status.st_size);
    const std::uint64_t offset = stream_index ? *stream_index * raw_frame_size : 0;
    const bool held = stream_index ? size >= offset + raw_frame_size : size == raw_frame_size;
    if (!held) raise_missing_frame(path, stream_index, status, 0);
    // A whole file is read one byte past a frame, so a file that grew is seen.
    const std::size_t wanted = stream_index ? raw_frame_size : raw_frame_size + 1;
    const std::shared_ptr<void> buffer = pooled_block(raw_frame_size + 1);
    auto* bytes = static_cast<std::uint8_t*>(buffer.get());
    const std::size_t count = read_at(file.get(), bytes, wanted, offset, path);
    if (count != raw_frame_size) raise_missing_frame(path, stream_index, status, count);
    return SourceFrame{decode_frame(std::span<const std::uint8_t>(bytes, raw_frame_size)), source_status(status)};
}

FrameFile load_frame_file(const std::string& path, const Interruption& interrupted) {
    const FileContents contents = read_whole_file(path, raw_frame_size, interrupted);
    if (contents.bytes.size() != raw_frame_size) {
        // Reading stopped one byte past a frame: the size the file reports
        // then says how much it holds, if it reports one.
        const bool cut_short = contents.bytes.size() <= raw_frame_size;
        raise_failure(Failure{.kind = FailureKind::wrong_size,
                              .path = path,
                              .size = cut_short ? std::optional<std::uint64_t>(contents.bytes.size()) : contents.size});
    }
    return FrameFile{decode_frame(std::span(contents.bytes.data(), contents.bytes.size())), contents.identity};
}

}  // namespace larkspur_tof
