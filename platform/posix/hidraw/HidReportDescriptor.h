#pragma once
// What the backend needs of a HID report descriptor: the usage pairs of its
// top-level application collections (the "DeviceUsagePairs" of the device)
// and whether its reports are numbered (carry a report id in front).
//
// Pure and total: a truncated or malformed descriptor yields what was read
// before the fault.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/HidUsagePair.h"

namespace kestrilo::platform::HidReportDescriptor {

// The kernel's limit on a descriptor; bytes past it are not looked at.
inline constexpr std::size_t maximumLength = 4096;

struct Summary {
    std::vector<HidUsagePair> applications;  // in descriptor order
    bool numberedReports = false;            // a Report ID item occurs

    friend bool operator==(const Summary&, const Summary&) = default;
};

[[nodiscard]] Summary summarize(std::span<const std::uint8_t> descriptor);

}  // namespace kestrilo::platform::HidReportDescriptor
