#pragma once

#include <cstdint>
#include <optional>

namespace kestrilo::platform {

// A process held by a pidfd: signals reach the process it was opened for,
// never a later one that reuses its number. Movable; closes on destruction.
class ProcessHandle {
public:
    // Nothing when no such process runs (or pidfds are not available).
    static std::optional<ProcessHandle> open(std::int32_t pid);
    ~ProcessHandle();
    ProcessHandle(ProcessHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    ProcessHandle& operator=(ProcessHandle&& other) noexcept;
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    // SIGTERM: asks it to quit.
    bool terminate() const;
    // SIGKILL.
    bool forceTerminate() const;
    // It has ended (the pidfd is readable).
    bool hasTerminated() const;

private:
    explicit ProcessHandle(int fd) : fd_(fd) {}
    bool send(int signal) const;
    int fd_ = -1;
};

}  // namespace kestrilo::platform
