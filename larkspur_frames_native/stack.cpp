// fill_planes: the planes of many frames read straight into one array, with
// the interpreter lock released. Each frame is read as Recording[i] reads it
// (larkspur_tof::read_frame_at), so nothing stays open between frames and a
// damaged file fails with the same words.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "failure_translator.hpp"
#include "file_path.hpp"
#include "frame_files.hpp"
#include "pipeline.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace larkspur_frames {

namespace {

using larkspur_tof::plane_size;

// How long the main thread reads without a look at the interpreter's signal
// handlers. Each look takes the interpreter lock, which a busy thread may
// hold for a switch interval, so looks are rare, and other threads, where no
// handler ever runs, take none.
constexpr std::chrono::milliseconds signal_look_interval{50};

bool on_main_thread() {
    nb::module_ threading = nb::module_::import_("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

template <typename T>
using PlaneStack = nb::ndarray<T, nb::shape<-1, 240, 320>, nb::c_contig, nb::device::cpu>;

// Fills out[i] with the chosen plane of frame i, converted to T. Stops at the
// first frame that cannot be read and raises its failure; on the main thread,
// a signal handler's exception ends the work between frames.
template <typename T>
void fill_planes(const std::vector<FilePath>& paths, const std::vector<std::optional<std::uint64_t>>& stream_indices,
                 bool grey, PlaneStack<T> out) {
    if (paths.size() != stream_indices.size() || out.shape(0) != paths.size())
        throw nb::value_error("fill_planes() needs one stream index and one plane of `out` for each path");
    T* planes = out.data();
    const bool looks_at_signals = on_main_thread();
    std::size_t index = 0;
    while (index < paths.size()) {
        try {
            nb::gil_scoped_release unlocked;
            const auto look = std::chrono::steady_clock::now() + signal_look_interval;
            while (index < paths.size()) {
                const larkspur_tof::SourceFrame read =
                    larkspur_tof::read_frame_at(paths[index].native, stream_indices[index]);
                const larkspur_tof::Plane& plane = grey ? read.image.grey : read.image.depth;
                T* target = planes + index * plane_size;
                for (std::size_t i = 0; i < plane_size; ++i)
                    target[i] = static_cast<T>(plane[i]);
                ++index;
                if (looks_at_signals && std::chrono::steady_clock::now() >= look) break;
            }
        } catch (const larkspur_tof::InternalFailure& failure) {
            throw CallFailure(failure.failure(), {paths[index]});
        }
        if (looks_at_signals && PyErr_CheckSignals() < 0) throw nb::python_error();
    }
}

template <typename T>
void define_fill_planes(nb::module_& module) {
    module.def("fill_planes", &fill_planes<T>, "paths"_a, "stream_indices"_a, "grey"_a, "out"_a.noconvert(),
               "Reads the depth (or grey) plane of each frame into out[i], each as read_located reads it; "
               "raises for the first frame that cannot be read.");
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
