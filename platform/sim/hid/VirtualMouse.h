#pragma once
// A virtual Logitech mouse that speaks HID++ 2.0 byte for byte: it answers
// long requests from its feature table, changes its state when written to,
// and sends reprogrammable-controls events for the controls the host
// diverted (button lists and raw motion); controls not diverted act on their
// own, which is counted in `native()`.
//
// Not thread-safe: its owner (SimHid) serialises every call.

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "platform/sim/hid/VirtualMouseSpec.h"

namespace kestrilo::platform::sim {

using Report = std::vector<std::uint8_t>;

// HID++ 2.0 error codes (byte 5 of an error report with byte 2 = 0xFF).
namespace Hidpp20Error {
inline constexpr std::uint8_t unknown = 0x01;
inline constexpr std::uint8_t invalidArgument = 0x02;
inline constexpr std::uint8_t outOfRange = 0x03;
inline constexpr std::uint8_t hardwareError = 0x04;
inline constexpr std::uint8_t invalidFeatureIndex = 0x06;
inline constexpr std::uint8_t invalidFunction = 0x07;
inline constexpr std::uint8_t busy = 0x08;
inline constexpr std::uint8_t unsupported = 0x09;
}  // namespace Hidpp20Error

class VirtualMouse {
public:
    explicit VirtualMouse(VirtualMouseSpec spec);

    // The mouse as it is now.
    [[nodiscard]] const VirtualMouseSpec& state() const { return state_; }
    VirtualMouseSpec& state() { return state_; }

    // The 20-byte answer to a long request (report id 0x11, 20 bytes) sent to
    // this mouse: the reply, or a HID++ 2.0 error report.
    [[nodiscard]] Report answer(std::span<const std::uint8_t> request);

    // The user's hand. Each answers the device events the mouse sends for it
    // (device index `device`); nothing when the control is unknown.
    [[nodiscard]] std::vector<Report> press(std::uint8_t device, std::uint16_t cid);
    [[nodiscard]] std::vector<Report> release(std::uint8_t device, std::uint16_t cid);
    // Raw motion is sent only while a control with diverted raw motion is
    // held; large moves are split into several events of at most ±32767.
    [[nodiscard]] std::vector<Report> move(std::uint8_t device, std::int32_t dx, std::int32_t dy);

    // The link came back: the mouse forgot every divert the host made (remaps stay).
    void reconnected();

    struct NativeInput {
        std::map<std::uint16_t, int> presses;  // presses the mouse acted on itself, by control id
        std::int64_t dx = 0;                   // pointer motion it sent as an ordinary mouse
        std::int64_t dy = 0;
    };
    [[nodiscard]] const NativeInput& native() const { return native_; }

private:
    struct Request;
    Report dispatch(const Request& r);
    Report root(const Request& r);
    Report featureSet(const Request& r);
    Report firmwareInfo(const Request& r);
    Report deviceName(const Request& r);
    Report unifiedBattery(const Request& r);
    Report batteryVoltage(const Request& r);
    Report adjustableDpi(const Request& r);
    Report extendedDpi(const Request& r);
    Report reportRate(const Request& r);
    Report extendedReportRate(const Request& r);
    Report onboardProfiles(const Request& r);
    Report reprogControls(const Request& r);
    Report smartShift(const Request& r, std::uint8_t getFn, std::uint8_t setFn);
    Report hiResWheel(const Request& r);
    Report thumbWheel(const Request& r);

    [[nodiscard]] bool dpiAllowed(std::uint16_t dpi) const;
    [[nodiscard]] bool inOnboardMode() const;
    [[nodiscard]] Report buttonsEvent(std::uint8_t device) const;

    VirtualMouseSpec state_;
    std::vector<std::uint16_t> heldOrder_;  // diverted controls held, in the order pressed
    NativeInput native_;
};

}  // namespace kestrilo::platform::sim
