// The output directory and the joined output paths, against a model of the
// parent and join rules stated in terms of path components: the parent is the
// text up to the end of the component that comes before the last one, or the
// root, or nothing at all.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view path, const std::optional<std::string>& got,
                       const std::optional<std::string>& expected) {
    std::fprintf(stderr, "output_path_fuzz: %s\n  source: \"%.*s\"\n  got: %s%s%s\n  model: %s%s%s\n", what,
                 static_cast<int>(path.size()), path.data(), got ? "\"" : "", got ? got->c_str() : "(none)",
                 got ? "\"" : "", expected ? "\"" : "", expected ? expected->c_str() : "(none)", expected ? "\"" : "");
    std::abort();
}

struct Component {
    std::size_t begin, end;
};

std::optional<std::string> model_parent(std::string_view path) {
    const bool absolute = !path.empty() && path[0] == '/';
    std::vector<Component> counted;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/')
            ++i;
        const std::size_t begin = i;
        while (i < path.size() && path[i] != '/')
            ++i;
        if (begin == i) break;
        const bool dot = i - begin == 1 && path[begin] == '.';
        // A "." counts only as the first component of a relative path.
        if (!dot || (begin == 0 && !absolute)) counted.push_back({begin, i});
    }
    if (counted.empty()) return std::nullopt;  // empty, or nothing after the root
    if (counted.size() >= 2) return std::string(path.substr(0, counted[counted.size() - 2].end));
    return absolute ? std::string("/") : std::string();
}

std::string model_join(std::string_view directory, std::string_view name) {
    if (directory.empty()) return std::string(name);
    if (directory.back() == '/') return std::string(directory) + std::string(name);
    return std::string(directory) + "/" + std::string(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> got = larkspur_tof::output_directory(path);
    const std::optional<std::string> expected = model_parent(path);

    if (got != expected) fail("output directory differs from the model", path, got, expected);
    if (!got) return 0;
    const std::string& directory = *got;
    if (path.compare(0, directory.size(), directory) != 0)
        fail("output directory is not a prefix of the source", path, got, expected);
    if (directory.size() > 1 && directory.back() == '/')
        fail("output directory ends with a slash but is not the root", path, got, expected);
    if (directory.size() >= 2 && directory.compare(directory.size() - 2, 2, "/.") == 0)
        fail("output directory ends with a \"/.\" piece", path, got, expected);

    for (const std::string_view name : {"grey.png", "depth.tiff"}) {
        const std::string joined = larkspur_tof::join_output_path(directory, name);
        if (joined != model_join(directory, name)) fail("joined path differs from the model", path, got, expected);
        if (joined.size() < name.size() || joined.compare(joined.size() - name.size(), name.size(), name) != 0)
            fail("joined path does not end with the file name", path, got, expected);
        if (joined.compare(0, directory.size(), directory) != 0)
            fail("joined path does not start with the directory", path, got, expected);
        // The image lands in the directory that was derived: its parent is that directory again.
        if (larkspur_tof::output_directory(joined) != directory)
            fail("the parent of a joined path is not its directory", path, got, expected);
    }
    return 0;
}
