#pragma once
// The outcome of a HID call: 0 for success, otherwise an errno value that
// names the failure (EACCES: not permitted, ENODEV: the device is gone, EBADF:
// not opened, EIO: the device refused the report). Both the simulated and the
// hidraw backend use errno values, so log lines print the same codes.

#include <cerrno>
#include <cstdint>

namespace kestrilo::platform {

struct HidStatus {
    std::uint32_t code = 0;

    [[nodiscard]] bool ok() const { return code == 0; }
    static constexpr HidStatus success() { return {}; }
    static constexpr HidStatus fromErrno(int e) { return {static_cast<std::uint32_t>(e)}; }

    friend bool operator==(const HidStatus&, const HidStatus&) = default;
};

}  // namespace kestrilo::platform
