// How a dataset's image file is read, by verify's check and by every reader:
// opened without following a symbolic link at its last component, without
// blocking on a FIFO and closed on exec, refused unless fstat calls it a
// regular file, and read whole. Nothing here throws for a file: each outcome
// is a record that the caller words.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "file_descriptor.hpp"

namespace larkspur_tof {

enum class ImageFileOutcome {
    regular_file,   // opened, or read whole
    nul_in_path,    // the path holds a NUL byte; refused before the system was asked
    cannot_open,    // error_number says why; ENOENT for a missing file
    symbolic_link,  // the last component; not followed
    not_regular,    // mode says what it is
    cannot_read,    // error_number says why
};

// An image file opened for reading, or why it was not.
struct OpenedImageFile {
    ImageFileOutcome outcome = ImageFileOutcome::regular_file;
    int error_number = 0;    // cannot_open, cannot_read (fstat refused)
    mode_t mode = 0;         // not_regular
    std::uint64_t size = 0;  // regular_file: the size fstat gave
    FileDescriptor file;     // regular_file
};

OpenedImageFile open_image_file(const std::string& path);

// How many bytes a read gave, or the errno that stopped it.
struct BytesRead {
    std::size_t size = 0;
    int error_number = 0;
};

// Reads `file` into `room` until `room` is full or the file ends.
BytesRead read_into(const FileDescriptor& file, std::span<std::uint8_t> room);

// Reads `file` on to its end, appending to `bytes`: what a file that grew
// since fstat holds past the size it gave.
BytesRead read_rest(const FileDescriptor& file, std::vector<std::uint8_t>& bytes);

// Reads `file` into `room` and, when that fills `room`, on to its end into
// `rest`: a file read at the size fstat gave, which may since have shrunk or
// grown. The size is what went into `room`.
BytesRead read_whole(const FileDescriptor& file, std::span<std::uint8_t> room, std::vector<std::uint8_t>& rest);

// An image file's bytes, or why they could not be read.
struct ImageFile {
    ImageFileOutcome outcome = ImageFileOutcome::regular_file;
    int error_number = 0;             // cannot_open, cannot_read
    mode_t mode = 0;                  // not_regular
    std::vector<std::uint8_t> bytes;  // regular_file: the file whole, however much it grew or shrank since fstat

    friend bool operator==(const ImageFile&, const ImageFile&) = default;
};

ImageFile read_image_file(const std::string& path);

}  // namespace larkspur_tof
