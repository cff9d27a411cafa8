/*
 * Reads a regular file whole although its size may change meanwhile. The opening step checks the
 * descriptor it has just opened, not the path, and passes on the size from fstat. That size is
 * only a first guess: the read fills a buffer of that length, goes on if the file has grown, and
 * trims if it has shrunk.
 */
#include "image_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace larkspur_tof {

OpenedImageFile open_image_file(const std::string& path) {
    // c_str() would end at the NUL, so open would be given a shorter path than the caller's.
    if (path.find('\0') != std::string::npos) return {.outcome = ImageFileOutcome::nul_in_path};
    int fd;
    do {
        // Without O_NONBLOCK, opening a FIFO that has no writer would wait here, before fstat
        // could refuse it.
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // O_NOFOLLOW refuses a symbolic link at the last component with ELOOP.
        if (errno == ELOOP) return {.outcome = ImageFileOutcome::symbolic_link};
        return {.outcome = ImageFileOutcome::cannot_open, .error_number = errno};
    }
    FileDescriptor file(fd);
    struct stat status;
    if (::fstat(fd, &status) != 0) return {.outcome = ImageFileOutcome::cannot_read, .error_number = errno};
    if (!S_ISREG(status.st_mode)) return {.outcome = ImageFileOutcome::not_regular, .mode = status.st_mode};
    return {.size = static_cast<std::uint64_t>(status.st_size), .file = std::move(file)};
}

BytesRead read_into(const FileDescriptor& file, std::span<std::uint8_t> room) {
    std::size_t done = 0;
    while (done < room.size()) {
        const ssize_t got = ::read(file.get(), room.data() + done, room.size() - done);
        // Nothing was transferred, so the same read is repeated with `done` unchanged.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return {.size = done, .error_number = errno};
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return {.size = done};
}

BytesRead read_rest(const FileDescriptor& file, std::vector<std::uint8_t>& bytes) {
    // One read at the end of an unchanged file gives nothing: the first
    // step is small, and later ones double.
    std::size_t step = 256;
    const std::size_t start = bytes.size();
    for (;;) {
        const std::size_t filled = bytes.size();
        bytes.resize(filled + step);
        const BytesRead read = read_into(file, std::span(bytes).subspan(filled));
        bytes.resize(filled + read.size);
        if (read.error_number != 0) return {.size = bytes.size() - start, .error_number = read.error_number};
        // read_into stops short without an error only at the end of the file. With 300 bytes left,
        // the first pass takes 256, the second asks for 512 and gets 44, and the result is 300.
        // With exactly 256 left, a second pass that gets nothing is needed.
        if (read.size < step) return {.size = bytes.size() - start};
        step *= 2;
    }
}

BytesRead read_whole(const FileDescriptor& file, std::span<std::uint8_t> room, std::vector<std::uint8_t>& rest) {
    const BytesRead read = read_into(file, room);
    // A full `room` does not prove the end was reached. An empty `room` counts as full, so a file
    // that fstat gave as 0 bytes is still read on.
    if (read.error_number != 0 || read.size < room.size()) return read;
    return {.size = read.size, .error_number = read_rest(file, rest).error_number};
}

ImageFile read_image_file(const std::string& path) {
    OpenedImageFile opened = open_image_file(path);
    if (opened.outcome != ImageFileOutcome::regular_file)
        return {.outcome = opened.outcome, .error_number = opened.error_number, .mode = opened.mode};
    ImageFile image;
    image.bytes.resize(opened.size);
    std::vector<std::uint8_t> rest;
    const BytesRead read = read_whole(opened.file, image.bytes, rest);
    if (read.error_number != 0) return {.outcome = ImageFileOutcome::cannot_read, .error_number = read.error_number};
    // Drops the zero bytes left by resize when the file shrank; `rest` is then empty.
    image.bytes.resize(read.size);
    image.bytes.insert(image.bytes.end(), rest.begin(), rest.end());
    return image;
}

}  // namespace larkspur_tof
