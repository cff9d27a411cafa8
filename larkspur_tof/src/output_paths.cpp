/*
 * Derives the output paths from the source path as text, without asking the file system, then
 * guards the source by comparing device and inode. Comparing text would miss a link or another
 * spelling of the same file.
 */
#include "output_paths.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "failure.hpp"

namespace larkspur_tof {

namespace {

// The output path names the source file itself, links followed.
bool names_source(const std::string& output, const FileIdentity& source) {
    struct stat status;
    // An output that does not exist yet makes stat fail, which counts as not being the source.
    return output.find('\0') == std::string::npos && ::stat(output.c_str(), &status) == 0 &&
           FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)} == source;
}

}  // namespace

std::optional<std::string> output_directory(std::string_view source_path) {
    const bool absolute = source_path.starts_with('/');
    // Find where the last component that counts starts: "." is skipped
    // unless it opens a relative path, and so are empty pieces.
    std::optional<std::size_t> last_start;
    std::size_t start = 0;
    // The bound includes size() so that an empty last piece is visited too; `end + 1` then passes
    // it and ends the loop.
    while (start <= source_path.size()) {
        const std::size_t end = std::min(source_path.find('/', start), source_path.size());
        const std::string_view component = source_path.substr(start, end - start);
        // In "a/b/./" the last piece that counts is "b" at 2, leaving "a/" as the parent text. A
        // lone "." counts, and its parent is empty.
        const bool counts = !component.empty() && (component != "." || (start == 0 && !absolute));
        if (counts) last_start = start;
        start = end + 1;
    }
    if (!last_start) return std::nullopt;  // no name after the root, or nothing at all

    std::string parent(source_path.substr(0, *last_start));
    // Strips trailing slashes and "/." in turn: "a/./" becomes "a/.", then "a". The root survives:
    // "/./" becomes "/.", then "/".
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
    // An empty directory gets no slash, since "/depth.tiff" would name a file in the root instead
    // of the working directory.
    if (!path.empty() && !path.ends_with('/')) path += '/';
    path += file_name;
    return path;
}

ImagePaths image_paths_beside(std::string_view source_path) {
    const std::optional<std::string> directory = output_directory(source_path);
    if (!directory) raise_failure(Failure{.kind = FailureKind::no_output_directory, .path = std::string(source_path)});
    return ImagePaths{join_output_path(*directory, "depth.tiff"), join_output_path(*directory, "grey.png")};
}

void refuse_source_as_output(const ImagePaths& paths, const FileIdentity& source) {
    for (const auto& [image, path] : {std::pair{Image::depth, &paths.depth}, std::pair{Image::grey, &paths.grey}}) {
        if (names_source(*path, source))
            raise_failure(Failure{.kind = FailureKind::source_is_output, .path = *path, .image = image});
    }
}

}  // namespace larkspur_tof
