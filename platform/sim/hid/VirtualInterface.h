#pragma once
// A plugged-in HID interface: routes each HID++ request by its device index
// to the mouse that answers there, or answers as a receiver does for an index
// without a reachable mouse, and turns link changes into connection
// notifications (0x41).
//
// Not thread-safe: its owner (SimHid) serialises every call.

#include <map>
#include <memory>
#include <optional>
#include <span>

#include "platform/sim/hid/VirtualInterfaceSpec.h"
#include "platform/sim/hid/VirtualMouse.h"

namespace kestrilo::platform::sim {

// HID++ 1.0 error codes a receiver answers with (byte 5 of a 0x8F report).
namespace Hidpp10Error {
inline constexpr std::uint8_t invalidSubId = 0x01;
inline constexpr std::uint8_t unknownDevice = 0x08;  // nothing paired at that index
inline constexpr std::uint8_t resourceError = 0x09;  // paired, but the link is down
}  // namespace Hidpp10Error

class VirtualInterface {
public:
    using Kind = VirtualInterfaceSpec::Kind;
    static constexpr std::uint8_t selfIndex = 0xFF;

    explicit VirtualInterface(VirtualInterfaceSpec spec);

    [[nodiscard]] const std::string& key() const { return key_; }
    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const HidDeviceProperties& properties() const { return properties_; }

    // The answer to one request, or nothing when no one answers that index
    // (a mouse on a cable or a Bluetooth mouse answers only at 0xFF).
    [[nodiscard]] std::optional<Report> answer(std::span<const std::uint8_t> request);

    // What a feature index stands for on the mouse at `device`.
    [[nodiscard]] std::optional<std::uint16_t> featureOf(std::uint8_t device, std::uint8_t featureIndex) const;

    // The mouse at `index` (absent: the interface's only mouse, or the lowest paired one).
    [[nodiscard]] std::optional<std::uint8_t> resolve(std::optional<std::uint8_t> index) const;
    [[nodiscard]] VirtualMouse* mouse(std::uint8_t index);
    [[nodiscard]] const VirtualMouse* mouse(std::uint8_t index) const;
    [[nodiscard]] bool isConnected(std::uint8_t index) const;

    // Receivers and Bluetooth mice (whose radio link drops and comes back
    // while the interface stays). Each answers the connection notification
    // to send (receivers only), or nothing when the link already was in that
    // state.
    [[nodiscard]] bool hasLink() const;
    [[nodiscard]] std::optional<Report> connect(std::uint8_t index);
    [[nodiscard]] std::optional<Report> disconnect(std::uint8_t index);
    // Pairs (or replaces) a mouse at `index`; it starts disconnected.
    bool pair(std::uint8_t index, VirtualMouseSpec mouse);

private:
    struct Slot {
        std::unique_ptr<VirtualMouse> mouse;
        bool connected = false;
    };
    [[nodiscard]] Report notification(std::uint8_t index, bool connected) const;

    std::string key_;
    Kind kind_;
    HidDeviceProperties properties_;
    std::map<std::uint8_t, Slot> slots_;  // by device index; 0xFF for a cable or Bluetooth mouse
};

}  // namespace kestrilo::platform::sim
