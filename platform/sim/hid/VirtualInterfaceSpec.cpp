/*
 * Builds the HID identity of a simulated interface: the vendor id is fixed, the product id and
 * name come from the caller, and the kind picks the transport string and the usage pairs.
 */
#include "platform/sim/hid/VirtualInterfaceSpec.h"

namespace kestrilo::platform::sim {

HidDeviceProperties VirtualInterfaceSpec::defaultProperties(Kind kind, std::int64_t productId, std::string product) {
    HidDeviceProperties p;
    p.vendorId = 0x046D;
    p.productId = productId;
    p.product = std::move(product);
    switch (kind) {
        case Kind::receiver:
        case Kind::cableMouse:
            // The vendor collection of HID++: short (1) and long (2) reports.
            p.transport = "USB";
            p.usagePairs = std::vector<HidUsagePair>{{0xFF00, 1}, {0xFF00, 2}};
            break;
        case Kind::bluetoothMouse:
            p.transport = "Bluetooth Low Energy";
            p.usagePairs = std::vector<HidUsagePair>{{1, 2}, {1, 6}, {0xFF43, 0x202}};
            break;
        // Only the generic desktop pairs for mouse and keyboard, with no vendor-defined page
        // beside them.
        case Kind::plain:
            p.transport = "USB";
            p.usagePairs = std::vector<HidUsagePair>{{1, 2}, {1, 6}};
            break;
    }
    return p;
}

}  // namespace kestrilo::platform::sim
