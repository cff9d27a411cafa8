// Buffers that one thread's encoders use again for every image. An image's
// buffers take a few hundred kilobytes each; the C library hands blocks that
// large back to the system when they are freed, so a new buffer for every
// image would have its pages faulted in, and zeroed, every time, which cost
// a conversion more than a tenth of its time. Each buffer grows to its
// largest use and lasts as long as its thread.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace larkspur_tof {

// `count` values of this thread's buffer named by `Use` (a tag type, one per
// use, so that two buffers in use at once are never the same). The values
// are left as the last use left them. Valid until the next call with the same
// `Use` in this thread.
template <typename Value, typename Use>
std::span<Value> scratch_buffer(std::size_t count) {
    thread_local std::vector<Value> buffer;
    if (buffer.size() < count) buffer.resize(count);
    return {buffer.data(), count};
}

}  // namespace larkspur_tof
