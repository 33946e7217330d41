#pragma once
// Opens a hidraw device node: answers a descriptor, or minus the errno of
// the failure. The real one is open(2); tests hand in one that answers one
// end of a socket pair instead.

#include <fcntl.h>

#include <filesystem>
#include <functional>

namespace kestrilo::platform {

using HidrawOpener = std::function<int(const std::filesystem::path& node, int flags)>;

struct HidrawNode;
// Told of an open that the node's permissions refused (EACCES, EPERM: the
// errno), on the thread that opened, with no lock of the backend held.
using HidrawRefused = std::function<void(const HidrawNode& node, int error)>;

// Read and write, not inherited by children, never blocking the loop.
inline constexpr int hidrawOpenFlags = O_RDWR | O_CLOEXEC | O_NONBLOCK;

}  // namespace kestrilo::platform
