#pragma once
// What to do with a HID interface the HID manager offers.

#include <string>
#include <variant>

namespace kestrilo::Hidpp {

struct HidDeviceKind {
    enum class Case { skip, receiver, bluetoothMouse };

    Case kind = Case::skip;
    std::string reason;  // why it is skipped; empty for the other cases

    static HidDeviceKind skip(std::string why) { return {Case::skip, std::move(why)}; }
    static HidDeviceKind receiver() { return {Case::receiver, {}}; }
    static HidDeviceKind bluetoothMouse() { return {Case::bluetoothMouse, {}}; }

    friend bool operator==(const HidDeviceKind&, const HidDeviceKind&) = default;
};

}  // namespace kestrilo::Hidpp
