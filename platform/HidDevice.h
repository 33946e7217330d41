#pragma once
// One HID interface as a HID manager hands it out. The object is the device's
// identity: a manager hands out the same object for the same interface for as
// long as it stays plugged in, and a new one when it comes back.
//
// Threads: every member may be called from any thread. Input reports and the
// manager's callbacks run on the run loop the manager is scheduled on, never
// from inside a call made on the device.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "platform/HidDeviceProperties.h"
#include "platform/HidStatus.h"
#include "platform/runtime/Subscription.h"

namespace kestrilo::platform {

class HidDevice {
public:
    // The report id (0 when the device numbers none) and the report. The
    // report normally begins with its id; some backends deliver it without.
    using InputReportHandler = std::function<void(std::uint32_t reportId, std::span<const std::uint8_t> report)>;

    virtual ~HidDevice() = default;

    // A snapshot; still answers after removal.
    [[nodiscard]] virtual HidDeviceProperties properties() const = 0;

    // Opens the device for reports (no options). Fails with EACCES when the
    // listen-event permission is needed and not granted, ENODEV once removed.
    [[nodiscard]] virtual HidStatus open() = 0;
    // Harmless when not open. A removed device need not be closed.
    virtual void close() = 0;

    // Sends one output report synchronously; `report` begins with `reportId`.
    // Success means the device took the report, not that it answered: answers
    // arrive later as input reports. Fails with EBADF when not open and with
    // ENODEV after removal.
    [[nodiscard]] virtual HidStatus setOutputReport(std::uint32_t reportId, std::span<const std::uint8_t> report) = 0;

    // Input reports of the opened device, each cut to `bufferLength` bytes,
    // on the manager's loop. None after the device was closed or removed, or
    // after the subscription ended.
    [[nodiscard]] virtual Subscription onInputReport(std::size_t bufferLength, InputReportHandler handler) = 0;
};

}  // namespace kestrilo::platform
