// Work over a list of items spread on a few threads: each thread takes the
// next item not yet taken, so slow items do not hold up the others' threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace larkspur_tof {

// Calls work(at) once for each at in [0, count), on up to `threads` threads
// (the calling one among them), and returns when every call has returned.
template <class Work>
void for_each_index(std::size_t count, unsigned threads, const Work& work) {
    std::atomic<std::size_t> next{0};
    auto take = [&] {
        for (std::size_t at = next++; at < count; at = next++)
            work(at);
    };
    const std::size_t helpers = count == 0 ? 0 : std::min<std::size_t>(std::max(threads, 1u), count) - 1;
    std::vector<std::jthread> pool;
    pool.reserve(helpers);
    for (std::size_t started = 0; started < helpers; ++started)
        pool.emplace_back(take);
    take();
}

}  // namespace larkspur_tof
