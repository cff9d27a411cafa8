// fill_planes: the planes of many frames read straight into one array, with
// the interpreter lock released. Each frame is one positioned read of its
// file, opened without blocking and closed again, as recordings read frames
// one at a time; nothing stays open between frames.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "pipeline.hpp"
#include "tof_image_decode.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace larkspur_frames {

namespace {

using larkspur_tof::plane_size;
using larkspur_tof::raw_frame_size;

// Why frame `index` could not be read: an errno, or else the file's mode and
// size and how many bytes were read, from which Python words the message.
using ReadFailure = std::tuple<std::size_t, int, unsigned, std::int64_t, std::int64_t>;

// How long the main thread reads without a look at the interpreter's signal
// handlers. Each look takes the interpreter lock, which a busy thread may
// hold for a switch interval, so looks are rare, and other threads, where no
// handler ever runs, take none.
constexpr std::chrono::milliseconds signal_look_interval{50};

bool on_main_thread() {
    nb::module_ threading = nb::module_::import_("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

class Descriptor {
public:
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    int get() const { return descriptor_; }

private:
    int descriptor_;
};

struct FrameRead {
    int error_number = 0;
    unsigned mode = 0;
    std::int64_t size = 0;
    std::int64_t count = 0;
    bool whole = false;
};

// Reads the frame at `stream_index` of a stream file, or the whole file when
// there is none, into `buffer`; `whole` tells whether it held exactly a frame.
FrameRead read_frame_bytes(const std::string& path, std::optional<std::int64_t> stream_index,
                           std::vector<std::uint8_t>& buffer) {
    FrameRead read;
    int opened;
    do {
        opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (opened < 0 && errno == EINTR);
    if (opened < 0) {
        read.error_number = errno;
        return read;
    }
    const Descriptor file(opened);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        read.error_number = errno;
        return read;
    }
    read.mode = status.st_mode;
    read.size = status.st_size;
    if (!S_ISREG(status.st_mode)) return read;
    const auto frame_bytes = static_cast<std::int64_t>(raw_frame_size);
    const std::int64_t offset = stream_index ? *stream_index * frame_bytes : 0;
    if (stream_index ? status.st_size < offset + frame_bytes : status.st_size != frame_bytes) return read;
    // A whole file is read one byte past a frame, so a file that grew is seen.
    const std::size_t wanted = stream_index ? raw_frame_size : raw_frame_size + 1;
    buffer.resize(wanted);
    std::size_t done = 0;
    while (done < wanted) {
        const ssize_t got = ::pread(file.get(), buffer.data() + done, wanted - done, offset + done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            read.error_number = errno;
            return read;
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    read.count = static_cast<std::int64_t>(done);
    read.whole = done == raw_frame_size;
    return read;
}

template <typename T>
using PlaneStack = nb::ndarray<T, nb::shape<-1, 240, 320>, nb::c_contig, nb::device::cpu>;

// Fills out[i] with the chosen plane of frame i, converted to T. Stops at the
// first frame that cannot be read and says why; on the main thread, a signal
// handler's exception ends the work between frames.
template <typename T>
std::optional<ReadFailure> fill_planes(const std::vector<nb::bytes>& paths,
                                       const std::vector<std::optional<std::int64_t>>& stream_indices, bool grey,
                                       PlaneStack<T> out) {
    if (paths.size() != stream_indices.size() || out.shape(0) != paths.size())
        throw nb::value_error("fill_planes() needs one stream index and one plane of `out` for each path");
    std::vector<std::string> files;
    files.reserve(paths.size());
    for (const nb::bytes& path : paths) files.emplace_back(path.c_str(), path.size());
    T* planes = out.data();
    const bool looks_at_signals = on_main_thread();
    std::vector<std::uint8_t> buffer;
    std::size_t index = 0;
    while (index < files.size()) {
        std::optional<ReadFailure> failure;
        {
            nb::gil_scoped_release unlocked;
            const auto look = std::chrono::steady_clock::now() + signal_look_interval;
            while (index < files.size()) {
                const FrameRead read = read_frame_bytes(files[index], stream_indices[index], buffer);
                if (!read.whole) {
                    failure = ReadFailure(index, read.error_number, read.mode, read.size, read.count);
                    break;
                }
                const larkspur_tof::TofImage image =
                    larkspur_tof::decode_frame(std::span<const std::uint8_t>(buffer.data(), raw_frame_size));
                const larkspur_tof::Plane& plane = grey ? image.grey : image.depth;
                T* target = planes + index * plane_size;
                for (std::size_t i = 0; i < plane_size; ++i) target[i] = static_cast<T>(plane[i]);
                ++index;
                if (looks_at_signals && std::chrono::steady_clock::now() >= look) break;
            }
        }
        if (failure) return failure;
        if (looks_at_signals && PyErr_CheckSignals() < 0) throw nb::python_error();
    }
    return std::nullopt;
}

template <typename T>
void define_fill_planes(nb::module_& module) {
    module.def("fill_planes", &fill_planes<T>, "paths"_a, "stream_indices"_a, "grey"_a, "out"_a.noconvert(),
               "Reads the depth (or grey) plane of each frame into out[i]; None, or (i, errno, mode, size, "
               "bytes read) for the first frame that could not be read.");
}

}  // namespace

void register_stack(nb::module_& module) {
    define_fill_planes<std::uint16_t>(module);
    define_fill_planes<std::int32_t>(module);
    define_fill_planes<std::uint32_t>(module);
    define_fill_planes<std::int64_t>(module);
    define_fill_planes<float>(module);
    define_fill_planes<double>(module);
}

}  // namespace larkspur_frames
