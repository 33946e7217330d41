/*
 * Opens, signals and polls a process through its pidfd, which the handle owns; a moved-from handle
 * holds -1 and closes nothing.
 */
#include "platform/posix/ProcessHandle.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

namespace kestrilo::platform {

std::optional<ProcessHandle> ProcessHandle::open(std::int32_t pid) {
    // Zero and negative numbers do not name a single process.
    if (pid <= 0) return std::nullopt;
    // pidfds are close-on-exec from the start.
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd < 0) return std::nullopt;
    return ProcessHandle(static_cast<int>(fd));
}

ProcessHandle::~ProcessHandle() {
    if (fd_ >= 0) ::close(fd_);
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
    if (this != &other) {
        // Closes the descriptor held so far before taking the other. Without the check above, a
        // self-move would close the one it keeps.
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

bool ProcessHandle::send(int signal) const {
    return ::syscall(SYS_pidfd_send_signal, fd_, signal, nullptr, 0) == 0;
}

bool ProcessHandle::terminate() const { return send(SIGTERM); }
bool ProcessHandle::forceTerminate() const { return send(SIGKILL); }

bool ProcessHandle::hasTerminated() const {
    // A timeout of 0 looks without waiting. An ended process counts even before its parent has
    // reaped it.
    pollfd fd{fd_, POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLIN | POLLHUP));
}

}  // namespace kestrilo::platform
