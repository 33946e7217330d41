/*
 * Builds the list afresh on each call; the last entry sets no transport, so there only the usage
 * page narrows down the vendor's devices.
 */
#include "app/mouse/BluetoothMice.h"

#include "core/hidpp/Discovery.h"

namespace kestrilo::BluetoothMice {

std::vector<platform::HidMatching> matching() {
    std::vector<platform::HidMatching> list;
    for (const auto transport : Hidpp::bluetoothTransports) {
        list.push_back({.vendorId = Hidpp::logitechVendorId, .transport = std::string(transport)});
    }
    list.push_back({.vendorId = Hidpp::logitechVendorId, .usagePage = Hidpp::bluetoothUsagePage});
    return list;
}

}  // namespace kestrilo::BluetoothMice
