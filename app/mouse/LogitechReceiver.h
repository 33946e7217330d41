#pragma once
// What one opened HID++ interface is: a receiver (or a mouse on a cable,
// which shows the same interface) or a Bluetooth LE mouse.

#include <cstdint>
#include <string>

namespace kestrilo {

struct LogitechReceiver {
    std::int64_t productId = 0;  // of the opened interface
    // "LIGHTSPEED", "Unifying", "Bolt", "Receiver" (Hidpp::receiverName), or
    // "Bluetooth" for a Bluetooth mouse.
    std::string name;
    bool bluetooth = false;
    // 1 for the first open interface of this product id (and transport),
    // 2 and up for further ones while they stay open: part of the mouse ids.
    int instance = 1;
    // The system's own driver sets the wheel mode of each mouse that
    // connects here (Linux's Logitech drivers), perhaps after it was read.
    bool systemSetsWheelMode = false;

    friend bool operator==(const LogitechReceiver&, const LogitechReceiver&) = default;
};

}  // namespace kestrilo
