#pragma once
// The HID matching of Bluetooth LE mice: one dictionary per Bluetooth
// transport, then the HID++ collection's vendor usage page.

#include <vector>

#include "platform/HidMatching.h"

namespace kestrilo::BluetoothMice {

[[nodiscard]] std::vector<platform::HidMatching> matching();

}  // namespace kestrilo::BluetoothMice
