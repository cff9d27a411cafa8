#include "block_pool.hpp"

#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace larkspur_tof {

namespace {

// How many freed blocks stay for reuse: enough for the frames that a few
// threads hold at once, little enough that an idle process keeps only a few
// megabytes.
constexpr std::size_t kept_blocks = 16;

constexpr std::size_t page_bytes = 4096;

// A block of a page or more starts on a page. malloc hands a block that large
// out 16 bytes past a page boundary, and on the AMD EPYC where it was
// measured, the kernel's copy from the page cache into memory 1 to 31 bytes
// ahead of the source's offset within its page ran about ten times slower,
// which made reading a frame cost several times more than decoding it. A
// frame's offset in a stream file is a multiple of 512 bytes, so a read into
// a block that starts on a page never lands just ahead of its source.
void* allocate(std::size_t bytes) {
    if (bytes < page_bytes) return std::malloc(bytes ? bytes : 1);
    return std::aligned_alloc(page_bytes, (bytes + page_bytes - 1) / page_bytes * page_bytes);
}

struct FreeBlock {
    std::size_t bytes;
    void* memory;
};

class BlockPool {
public:
    void* take(std::size_t bytes) {
        {
            const std::lock_guard lock(mutex_);
            for (auto block = free_.rbegin(); block != free_.rend(); ++block) {
                if (block->bytes != bytes) continue;
                void* memory = block->memory;
                free_.erase(std::next(block).base());
                return memory;
            }
        }
        void* memory = allocate(bytes);
        if (!memory) throw std::bad_alloc();
        return memory;
    }

    void give_back(void* memory, std::size_t bytes) noexcept {
        {
            const std::lock_guard lock(mutex_);
            if (free_.size() < kept_blocks) {
                free_.push_back({bytes, memory});  // never reallocates: reserved below
                return;
            }
        }
        std::free(memory);
    }

    BlockPool() { free_.reserve(kept_blocks); }

private:
    std::mutex mutex_;
    std::vector<FreeBlock> free_;  // the most recently freed last, taken first
};

// Never destroyed: a frame that outlives the library's static objects, as a
// Python object freed late in the interpreter's shutdown may, still has a
// pool to go back to.
BlockPool& pool() {
    static BlockPool* const the_pool = new BlockPool;
    return *the_pool;
}

}  // namespace

std::shared_ptr<void> pooled_block(std::size_t bytes) {
    BlockPool& blocks = pool();
    return std::shared_ptr<void>(blocks.take(bytes),
                                 [&blocks, bytes](void* memory) { blocks.give_back(memory, bytes); });
}

}  // namespace larkspur_tof
