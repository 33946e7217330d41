/*
 * Sorts HID interfaces into receivers, Bluetooth mice and ones to skip, then supplies the ids,
 * names and device indexes used for them. `classify` gives a reason with each skip.
 * `indexesToPoll` depends on what is known so far about a cable, so its answer can change once
 * that is settled.
 */
#include "core/hidpp/Discovery.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/model/MouseInfo.h"
#include "core/text/Text.h"

namespace kestrilo::Hidpp {

// A prefix test on lower-cased text, so "Bluetooth Low Energy" passes as well as plain
// "Bluetooth".
bool isBluetooth(std::string_view transport) { return text::lowercased(transport).starts_with("bluetooth"); }

HidDeviceKind classify(std::int64_t vendorId, std::string_view transport, std::span<const UsagePair> usages) {
    if (vendorId != logitechVendorId) return HidDeviceKind::skip(fmt::format("vendor {:04x}, not Logitech", vendorId));
    const bool hidpp = std::any_of(usages.begin(), usages.end(), [](const UsagePair& p) { return p.page == bluetoothUsagePage; });
    if (isBluetooth(transport)) {
        if (!hidpp) return HidDeviceKind::skip("no HID++ collection (usage page FF43)");
        // Page and usage must match in the same pair; a mouse usage number on another page does
        // not count.
        const bool mouse = std::any_of(usages.begin(), usages.end(), [](const UsagePair& p) {
            return p.page == genericDesktopPage && p.usage == mouseUsage;
        });
        return mouse ? HidDeviceKind::bluetoothMouse() : HidDeviceKind::skip("not a mouse");
    }
    // Page FF43 marks the Bluetooth form of HID++, so off Bluetooth its absence is what makes an
    // interface a receiver here; its other usages are not examined.
    if (!hidpp) return HidDeviceKind::receiver();
    return HidDeviceKind::skip(fmt::format("HID++ collection FF43 but transport \"{}\", not Bluetooth", transport));
}

std::string mouseId(std::int64_t productId, Byte device, bool bluetooth, int instance) {
    // Ids of the first interface of a product id stay as they always were,
    // so known mice and page state carry over; only a second receiver of the
    // same model (or a second identical Bluetooth mouse) is told apart.
    const std::string suffix = instance > 1 ? fmt::format(".{}", instance) : std::string();
    if (bluetooth) return fmt::format("ble-{:04x}{}", productId, suffix);
    // The product id prints in hexadecimal but the index in decimal, so index 0xFF ends the id in
    // "-255". Changing either format would change the ids of known mice.
    return fmt::format("{:04x}-{}{}", productId, device, suffix);
}

std::vector<Byte> indexesToPoll(Link link, std::optional<bool> cable) {
    // An unset `cable` equals neither true nor false, so an unprobed receiver interface falls
    // through to the full list, with the cable index tried first.
    if (link == Link::bluetooth || cable == true) return {cableDevice};
    if (cable == false) return {1, 2, 3, 4, 5, 6};
    return {cableDevice, 1, 2, 3, 4, 5, 6};
}

std::string kindOf(std::string_view name) { return MouseInfo::kindOf(name); }

std::string receiverName(std::int64_t productId) {
    // The names label families of receivers; an unlisted product id still gets the generic one.
    switch (productId) {
        case 0xC539: case 0xC53A: case 0xC53D: case 0xC53F: case 0xC545: case 0xC547: case 0xC54D:
            return "LIGHTSPEED";
        case 0xC52B: case 0xC532:
            return "Unifying";
        case 0xC548:
            return "Bolt";
        default:
            return "Receiver";
    }
}

std::string describeUsages(std::span<const UsagePair> usages) {
    std::string out;
    for (const auto& p : usages) {
        if (!out.empty()) out += ' ';
        out += fmt::format("{:X}/{:X}", p.page, p.usage);
    }
    return out;
}

}  // namespace kestrilo::Hidpp
