/*
 * Joins Python-facing calls to the library's reading, decoding and writing. Each of the heavier
 * calls prepares its arguments under the interpreter lock, releases the lock around the library
 * call, and takes it back before building Python objects from the result. File operations run
 * inside naming(), which attaches the caller's paths to a failure; decoding a buffer has no path
 * to attach. Both image writers meet in one helper, so they share the checks and the protection of
 * the frame's source file.
 */
#include "frame_io.hpp"

#include <span>
#include <string_view>
#include <utility>

#include "failure.hpp"
#include "failure_translator.hpp"
#include "frame_arguments.hpp"
#include "lib.hpp"
#include "tof_image_decode.hpp"

namespace nb = nanobind;

namespace larkspur_frames {

namespace {

// Holds a buffer export, so the exporter can neither free nor resize the
// memory while it is decoded without the lock.
class BufferView {
public:
    // If the export is refused the constructor throws and the destructor does not run, so a view
    // that was never acquired is not released.
    explicit BufferView(nb::handle object) {
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) throw nb::python_error();
    }
    // A copy would release the same export twice.
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() { PyBuffer_Release(&view_); }
    std::span<const std::uint8_t> bytes() const {
        return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
};

StoredPair stored_pair(const larkspur_tof::StoredImages& stored) {
    return {{decoded_path(stored.depth.path), stored.depth.size, stored.depth.crc32},
            {decoded_path(stored.grey.path), stored.grey.size, stored.grey.crc32}};
}

larkspur_tof::StoredImages write_paths(const Frame& frame, const FilePath& depth_path, const FilePath& grey_path,
                                       nb::handle alpha, nb::handle beta, const std::string& temp_tag,
                                       const larkspur_tof::ImageFormats& formats, bool publish = true) {
    // The mapping and the tag are checked before the library is called, so a bad argument fails
    // with no file touched.
    const larkspur_tof::GreyMapping mapping = grey_mapping(alpha, beta, formats);
    check_temp_tag(temp_tag);
    const larkspur_tof::WriteOptions options{
        .temp_tag = temp_tag, .source = frame.source, .formats = formats, .publish = publish};
    // The scoped release ends during unwinding, before naming() catches the failure, so the lock
    // is held again when the paths, which hold Python references, are copied into the CallFailure.
    return naming({depth_path, grey_path}, [&] {
        nb::gil_scoped_release unlocked;
        return larkspur_tof::write_images(frame.image, {depth_path.native, grey_path.native}, mapping, options);
    });
}

// The stem that os.path.splitext(os.path.basename(path))[0] gives, taken
// from the file system's bytes: a name whose only dots lead it has no
// extension. '/' and '.' are bytes that no other character's encoding holds
// in the encodings of file names, so the bytes split where the text would.
std::string_view file_stem(std::string_view path) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole path as the
    // name.
    const std::string_view name = path.substr(path.rfind('/') + 1);
    const std::size_t dot = name.rfind('.');
    // The second test finds names with nothing but dots before the last dot: ".bin" stays whole,
    // while "a.tar.bin" becomes "a.tar".
    if (dot == std::string_view::npos || name.find_first_not_of('.') >= dot) return name;
    return name.substr(0, dot);
}

}  // namespace

Frame decode_frame(nb::handle data) {
    // Declared before `unlocked`, so destroyed after it: the lock is back when PyBuffer_Release
    // runs.
    const BufferView view(data);
    const std::span<const std::uint8_t> bytes = view.bytes();
    if (bytes.size() != larkspur_tof::raw_frame_size)
        larkspur_tof::raise_failure(
            larkspur_tof::Failure{.kind = larkspur_tof::FailureKind::wrong_size, .size = bytes.size()});
    nb::gil_scoped_release unlocked;
    return Frame{larkspur_tof::decode_frame(bytes), std::nullopt};
}

std::tuple<Frame, ReadStatus> read_located(const FilePath& path, std::optional<std::uint64_t> stream_index,
                                           std::optional<nb::str> name, std::optional<std::size_t> position) {
    // The library's result holds no Python object, so it can be made without the lock; `name` is
    // moved only after the lambda has ended and the lock is held.
    larkspur_tof::SourceFrame read = naming({path}, [&] {
        nb::gil_scoped_release unlocked;
        return larkspur_tof::read_frame_at(path.native, stream_index);
    });
    const larkspur_tof::SourceStatus& source = read.source;
    // The status is built as a ReadStatus of its own: from a braced list the
    // tuple would take both elements by const reference and copy the planes.
    return {Frame{std::move(read.image), source.identity, std::move(name), position},
            ReadStatus{source.identity.device, source.identity.inode, source.size, source.mtime_ns, source.ctime_ns}};
}

Frame read_frame_file(const FilePath& path) {
    larkspur_tof::SourceFrame read = naming({path}, [&] {
        nb::gil_scoped_release unlocked;
        return larkspur_tof::read_frame_at(path.native);
    });
    // The stem is a view into `path.native`, copied to a std::string for decoding. Undecodable
    // bytes in it survive as surrogates.
    nb::str name = nb::borrow<nb::str>(decoded_path(std::string(file_stem(path.native))));
    return Frame{std::move(read.image), read.source.identity, std::move(name), std::nullopt};
}

StoredPair write_image_files(nb::handle self, const FilePath& depth_path, const FilePath& grey_path, nb::handle alpha,
                             nb::handle beta, const std::string& temp_tag, const std::string& depth_format,
                             int grey_channels, const std::string& compression, const std::string& orientation,
                             int grey_bits, bool publish) {
    // frame_of raises TypeError here for an object that is not an initialised Frame, before any
    // writing.
    return stored_pair(write_paths(frame_of(self), depth_path, grey_path, alpha, beta, temp_tag,
                                   image_formats(depth_format, grey_channels, compression, orientation, grey_bits),
                                   publish));
}

void write_images(nb::handle self, const FilePath& directory, nb::handle alpha, nb::handle beta,
                  const std::string& depth_format, int grey_channels, const std::string& compression,
                  const std::string& orientation, int grey_bits) {
    // The formats come first because the depth file's extension depends on them.
    const larkspur_tof::ImageFormats formats =
        image_formats(depth_format, grey_channels, compression, orientation, grey_bits);
    const std::string depth_name = "depth" + std::string(larkspur_tof::depth_extension(formats));
    // Both paths are made in the type of `directory`, so a directory given as bytes has its files
    // named as bytes in an error. `publish` keeps its default of true.
    write_paths(frame_of(self), path_like(directory, larkspur_tof::join_output_path(directory.native, depth_name)),
                path_like(directory, larkspur_tof::join_output_path(directory.native, "grey.png")), alpha, beta,
                std::string(larkspur_tof::default_temp_tag), formats);
}

void replace_file(const FilePath& path, const nb::bytes& data, const std::string& temp_tag) {
    check_temp_tag(temp_tag);
    // The span borrows the bytes object's memory; bytes are immutable and the caller's reference
    // keeps them alive while the lock is released.
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()), data.size());
    naming({path}, [&] {
        nb::gil_scoped_release unlocked;
        // This writer returns its refusal instead of throwing. Raising it inside the lambda lets
        // naming() add the path, so Python sees an OSError built from the error number.
        if (const auto refused = larkspur_tof::replace_file(path.native, bytes, temp_tag)) {
            larkspur_tof::raise_failure(larkspur_tof::Failure{.kind = larkspur_tof::FailureKind::write_error,
                                                              .path = path.native,
                                                              .error_number = refused->error_number,
                                                              .write_step = refused->step});
        }
    });
}

std::optional<nb::object> temporary_tag(const FilePath& name) {
    // An empty optional reaches Python as None, so a name without a tag is an ordinary answer and
    // not an error.
    const auto tag = larkspur_tof::temporary_tag(name.native);
    if (!tag) return std::nullopt;
    return decoded_path(std::string(*tag));
}

}  // namespace larkspur_frames
