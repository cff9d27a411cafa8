// Reads image headers of any bytes: every layout given is one a conversion
// writes, and cutting the bytes short never gives another layout than the
// whole bytes do (a layout is read only from bytes within the input; the
// sanitizers see any read past it).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "stored_image_check.hpp"

namespace {

using larkspur_tof::PixelLayout;

[[noreturn]] void fail(const char* what, std::size_t size) {
    std::fprintf(stderr, "header_layout_fuzz: %s (input of %zu bytes)\n", what, size);
    std::abort();
}

bool is_written_kind(const PixelLayout& layout) {
    return (layout.channels == 1 && (layout.bits == 8 || layout.bits == 16)) ||
           (layout.channels == 3 && layout.bits == 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Each cut in a buffer of its own size, so that a read past it is a read past an allocation.
    const std::vector<std::uint8_t> whole(data, data + size);
    const std::optional<PixelLayout> layout = larkspur_tof::header_layout(whole);
    if (layout && !is_written_kind(*layout)) fail("a layout that no conversion writes", size);
    for (std::size_t cut = 0; cut < std::min<std::size_t>(size, 96); ++cut) {
        const std::vector<std::uint8_t> part(data, data + cut);
        const std::optional<PixelLayout> shorter = larkspur_tof::header_layout(part);
        if (shorter && shorter != layout) fail("a cut gives another layout than the whole bytes", size);
    }
    return 0;
}
