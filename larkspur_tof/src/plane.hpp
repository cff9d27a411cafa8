// One plane of a frame: a fixed number of 16-bit values. The planes a decode
// makes share one allocation, which lives as long as any of them, so a frame
// costs one block of the library's pool (block_pool.hpp), which goes back to
// the pool for the next frame when the last plane goes, so its pages are not
// faulted in again. A plane made on its own owns its values; copies are deep.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>

#include "block_pool.hpp"

namespace larkspur_tof {

class Plane {
public:
    using value_type = std::uint16_t;
    using iterator = std::uint16_t*;
    using const_iterator = const std::uint16_t*;

    Plane() = default;
    // `count` values, left uninitialised for the caller to write.
    explicit Plane(std::size_t count) : Plane(allocate(count), 0, count) {}
    Plane(std::size_t count, std::uint16_t value) : Plane(count) { std::fill(begin(), end(), value); }
    Plane(std::initializer_list<std::uint16_t> values) : Plane(values.size()) {
        std::copy(values.begin(), values.end(), begin());
    }
    // The `count` values from `offset` of `block`, which the plane keeps alive.
    Plane(std::shared_ptr<std::uint16_t[]> block, std::size_t offset, std::size_t count)
        : block_(std::move(block)), data_(block_.get() + offset), size_(count) {}

    Plane(const Plane& other) : Plane(other.size_) { std::copy(other.begin(), other.end(), begin()); }
    Plane& operator=(const Plane& other) {
        if (this != &other) *this = Plane(other);
        return *this;
    }
    Plane(Plane&& other) noexcept { swap(other); }
    Plane& operator=(Plane&& other) noexcept {
        Plane(std::move(other)).swap(*this);
        return *this;
    }

    // Room for `count` values, uninitialised, as one pooled block to share.
    static std::shared_ptr<std::uint16_t[]> allocate(std::size_t count) {
        std::shared_ptr<void> block = pooled_block(count * sizeof(std::uint16_t));
        auto* values = static_cast<std::uint16_t*>(block.get());
        return std::shared_ptr<std::uint16_t[]>(std::move(block), values);
    }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::uint16_t* data() noexcept { return data_; }
    const std::uint16_t* data() const noexcept { return data_; }
    iterator begin() noexcept { return data_; }
    iterator end() noexcept { return data_ + size_; }
    const_iterator begin() const noexcept { return data_; }
    const_iterator end() const noexcept { return data_ + size_; }
    std::uint16_t& operator[](std::size_t i) noexcept { return data_[i]; }
    const std::uint16_t& operator[](std::size_t i) const noexcept { return data_[i]; }

    void swap(Plane& other) noexcept {
        std::swap(block_, other.block_);
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
    }

    friend bool operator==(const Plane& a, const Plane& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    std::shared_ptr<std::uint16_t[]> block_;
    std::uint16_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace larkspur_tof
