#pragma once
// One HID interface of the simulated desktop and what sits behind it: a
// receiver with mice paired at device indexes 1 to 6, a mouse on a cable or a
// Bluetooth LE mouse (both answering at 0xFF themselves), or a plain
// interface that speaks no HID++ at all (another vendor's mouse, a
// receiver's keyboard collection).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/HidDeviceProperties.h"
#include "platform/sim/hid/VirtualMouseSpec.h"

namespace kestrilo::platform::sim {

struct VirtualInterfaceSpec {
    enum class Kind { receiver, cableMouse, bluetoothMouse, plain };

    struct Pairing {
        std::uint8_t index = 1;  // 1 to 6
        VirtualMouseSpec mouse;
        bool connected = true;   // the link is up: the mouse is switched on and in reach
    };

    std::string key;  // the name the scenario and the commands use
    Kind kind = Kind::plain;
    HidDeviceProperties properties;
    std::vector<Pairing> paired;            // receivers
    std::optional<VirtualMouseSpec> mouse;  // a cable or Bluetooth mouse

    // The properties a real device of that kind shows, with this product id
    // and name: Logitech's vendor id, its transport, and the usage pairs of
    // its HID++ collection.
    static HidDeviceProperties defaultProperties(Kind kind, std::int64_t productId, std::string product);
};

}  // namespace kestrilo::platform::sim
