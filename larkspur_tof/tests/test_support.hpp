// Small helpers shared by the frame library's tests.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>

#include "failure.hpp"
#include "failure_messages.hpp"

namespace larkspur_tof::testing {

// The message of the failure that `operation` raises, as the module larkspur
// words it, or a marker that it did not fail.
template <typename Operation>
std::string failure_of(Operation&& operation) {
    try {
        operation();
    } catch (const InternalFailure& failure) {
        return larkspur::failure_message(failure.failure());
    }
    return "<no failure>";
}

// The record of the failure that `operation` raises; a failure of kind
// internal with the detail "<no failure>" when it raises none.
template <typename Operation>
Failure record_of(Operation&& operation) {
    try {
        operation();
    } catch (const InternalFailure& failure) {
        return failure.failure();
    }
    return Failure{.detail = "<no failure>"};
}

// A fresh directory under the system's temporary directory, removed with its contents.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "larkspur-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace larkspur_tof::testing
