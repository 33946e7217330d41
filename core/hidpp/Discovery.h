#pragma once
// Classifying the HID interfaces the HID manager offers, naming receivers and
// mice, and the device indexes to probe on an interface.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/hidpp/Framing.h"
#include "core/hidpp/HidDeviceKind.h"
#include "core/hidpp/UsagePair.h"

namespace kestrilo::Hidpp {

// Vendor usage page of the HID++ collection of a Bluetooth LE mouse.
inline constexpr std::int64_t bluetoothUsagePage = 0xFF43;
inline constexpr std::array<std::string_view, 2> bluetoothTransports = {"Bluetooth", "Bluetooth Low Energy"};
// Usage page and usage of a receiver's (or a cable mouse's) HID++ interface.
inline constexpr std::int64_t receiverUsagePage = 0xFF00;
inline constexpr std::int64_t receiverUsage = 2;
// Generic desktop mouse.
inline constexpr std::int64_t genericDesktopPage = 1;
inline constexpr std::int64_t mouseUsage = 2;

[[nodiscard]] bool isBluetooth(std::string_view transport);
[[nodiscard]] HidDeviceKind classify(std::int64_t vendorId, std::string_view transport,
                                     std::span<const UsagePair> usages);
// "ble-b034" for a Bluetooth mouse, else "c548-2" (receiver product id, index).
// `instance` numbers the open interfaces of one product id from 1; each one
// after the first adds ".<instance>" ("c547-1.2", "ble-b034.2"), so that two
// receivers of one model never give two mice one id.
[[nodiscard]] std::string mouseId(std::int64_t productId, Byte device, bool bluetooth, int instance = 1);
// How an interface reaches its mice.
enum class Link { receiver, bluetooth };
// `cable`: whether a receiver interface is itself a mouse on a cable; unknown
// until index 0xFF was pinged.
[[nodiscard]] std::vector<Byte> indexesToPoll(Link link, std::optional<bool> cable);
// "superlight", "mx-master" or "other".
[[nodiscard]] std::string kindOf(std::string_view name);
// "LIGHTSPEED", "Unifying", "Bolt" or "Receiver".
[[nodiscard]] std::string receiverName(std::int64_t productId);
// "FF00/2 1/2" for the log.
[[nodiscard]] std::string describeUsages(std::span<const UsagePair> usages);

}  // namespace kestrilo::Hidpp
