#pragma once
// The one way a thread wakes another that sleeps in a poll on an eventfd.

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kestrilo::platform {

// Adds one to the eventfd `fd`. A lost wake leaves the sleeper asleep with
// work waiting, so a failed write (an interruption, an I/O error) is tried
// again; a counter at its end (EAGAIN) is not zero, which still wakes it.
// False when every try failed.
inline bool writeWake(int fd) {
    constexpr int attempts = 8;
    const std::uint64_t one = 1;
    for (int attempt = 0; attempt < attempts; ++attempt)
        if (::write(fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one) || errno == EAGAIN) return true;
    return false;
}

}  // namespace kestrilo::platform
