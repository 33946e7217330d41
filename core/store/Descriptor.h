#pragma once
// A file descriptor that is closed when it goes: what the logic layer opens
// by descriptor (a folder walked without following links, one checked and
// then used, an archive's files as they are written) stays open exactly as
// long as the code that holds it.

#include <unistd.h>

#include <utility>

namespace kestrilo {

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

}  // namespace kestrilo
