#pragma once
// Lists the hidraw interfaces present: every <sys>/class/hidraw/hidrawN
// entry whose node <dev>/hidrawN exists, with the properties its HID device
// gives in sysfs:
//   - device/uevent: HID_ID "bus:vendor:product" in hex (bus 0003 is "USB",
//     0005 "Bluetooth", any other leaves the transport missing) and HID_NAME
//     (the product name), DRIVER (Linux's Logitech drivers,
//     "logitech-djreceiver" and "logitech-hidpp-device", set the wheel mode
//     of every mouse that connects through them);
//   - device/report_descriptor: the usage pairs of the top-level
//     application collections, and whether reports are numbered;
//   - whether the HID device's parent folder is a HID device itself (a
//     receiver's driver made it for one of the receiver's paired devices).
// A property that cannot be read or parsed is left missing. Entries come in
// the order of their number. Thread-safe; reads only files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/HidDeviceProperties.h"
#include "platform/posix/hidraw/HidrawNode.h"

namespace kestrilo::platform::HidrawScan {

[[nodiscard]] std::vector<HidrawNode> scan(const std::filesystem::path& sysRoot, const std::filesystem::path& devRoot);

// The properties a uevent text gives (vendor, product, transport, name).
[[nodiscard]] HidDeviceProperties fromUevent(std::string_view uevent);

// The transport a bus number stands for.
[[nodiscard]] std::optional<std::string> transport(std::uint32_t bus);

}  // namespace kestrilo::platform::HidrawScan
