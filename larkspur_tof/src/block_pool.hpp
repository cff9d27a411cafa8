// Memory for frames, handed out again once its last owner lets it go. A frame
// needs a few blocks of a few hundred kilobytes; the C library hands blocks
// that large back to the system when they are freed, so every read would
// fault its memory in again. A few freed blocks of each size stay here
// instead, so a process reading frames one after another keeps reusing the
// same pages.
#pragma once

#include <cstddef>
#include <memory>

namespace larkspur_tof {

// `bytes` bytes, uninitialised, aligned for any value type, and on a page
// boundary from a page up; back to the pool when the last copy of the pointer
// goes.
std::shared_ptr<void> pooled_block(std::size_t bytes);

}  // namespace larkspur_tof
