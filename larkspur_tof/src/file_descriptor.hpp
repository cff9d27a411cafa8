// An open file descriptor, owned: closed once, whichever way its scope ends.
#pragma once

#include <unistd.h>

#include <utility>

namespace larkspur_tof {

class FileDescriptor {
public:
    FileDescriptor() noexcept = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    // The source is left at -1, so its destructor closes nothing and the descriptor keeps one
    // owner.
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        // Without this test a self-move would close the descriptor and then keep its stale number.
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { close(); }
    int get() const noexcept { return fd_; }

private:
    void close() noexcept {
        // 0 is a valid descriptor. fd_ keeps its number here, so a caller that lives on must
        // assign it next.
        if (fd_ >= 0) ::close(fd_);
    }

    int fd_ = -1;
};

}  // namespace larkspur_tof
