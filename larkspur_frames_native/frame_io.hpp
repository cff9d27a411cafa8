// The module's functions over bytes and files. Each takes its arguments with
// the interpreter lock held, then reads, decodes or writes without it, so
// threads run them in parallel; a failure of the library names the caller's
// own path objects (failure_translator).
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "file_path.hpp"
#include "frame.hpp"

namespace larkspur_frames {

// A frame decoded from the 345600 bytes of any buffer, held exported while
// it is decoded so that the exporter can neither free nor resize them.
Frame decode_frame(nanobind::handle data);

// A file as it was read: (device, inode, size, mtime_ns, ctime_ns).
using ReadStatus = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::int64_t, std::int64_t>;

// read_frame: the frame of a file of exactly one frame, named by the file's
// stem as os.path.splitext names it.
Frame read_frame_file(const FilePath& path);

// A frame of a recording, read as read_frame reads it, named and placed as
// the recording has it, with the file as it was read. Its images are never
// written over that file.
std::tuple<Frame, ReadStatus> read_located(const FilePath& path, std::optional<std::uint64_t> stream_index,
                                           std::optional<nanobind::str> name, std::optional<std::size_t> position);

// (path written, size, crc32) of each image, for the dataset's index.
using WrittenImage = std::tuple<nanobind::object, std::uint64_t, std::uint32_t>;
using StoredPair = std::tuple<WrittenImage, WrittenImage>;

// Frame.write_image_files: the two images at the given paths, the
// temporaries named with `temp_tag`, left in them unless `publish`.
StoredPair write_image_files(nanobind::handle self, const FilePath& depth_path, const FilePath& grey_path,
                             nanobind::handle alpha, nanobind::handle beta, const std::string& temp_tag,
                             const std::string& depth_format, int grey_channels, const std::string& compression,
                             const std::string& orientation, int grey_bits, bool publish);

// Frame.write_images: depth.tiff (or depth.png) and grey.png in `directory`.
void write_images(nanobind::handle self, const FilePath& directory, nanobind::handle alpha, nanobind::handle beta,
                  const std::string& depth_format, int grey_channels, const std::string& compression,
                  const std::string& orientation, int grey_bits);

// Any file replaced whole through the library's writer, as the images are.
void replace_file(const FilePath& path, const nanobind::bytes& data, const std::string& temp_tag);

// The tag in the name of a temporary file that the writer made; none for
// any other name.
std::optional<nanobind::object> temporary_tag(const FilePath& name);

}  // namespace larkspur_frames
