/*
 * Simulates how one HID interface answers HID++ requests, either through a single mouse of its own
 * or as a receiver with several paired mice. Each mouse sits in a slot keyed by device index, with
 * a flag for its link. Requests are routed by their second byte, and connect and disconnect change
 * the flag and may produce a report to announce it. Nothing here takes a lock.
 */
#include "platform/sim/hid/VirtualInterface.h"

namespace kestrilo::platform::sim {

namespace {

constexpr std::uint8_t shortReportId = 0x10;
constexpr std::uint8_t longReportId = 0x11;
constexpr std::uint8_t errorMarker10 = 0x8F;
constexpr std::uint8_t connectionSubId = 0x41;
constexpr std::uint8_t protocolUnifying = 0x04;
constexpr std::uint8_t linkNotEstablished = 0x40;

// Echoes the index and bytes 2 and 3 so the sender can match the error to its request: 11 03 05 1A
// with code 09 gives 10 03 8F 05 1A 09 00. The request needs at least four bytes, which answer
// checks.
Report hidpp10Error(std::span<const std::uint8_t> request, std::uint8_t code) {
    return {shortReportId, request[1], errorMarker10, request[2], request[3], code, 0x00};
}

}  // namespace

VirtualInterface::VirtualInterface(VirtualInterfaceSpec spec)
    : key_(std::move(spec.key)), kind_(spec.kind), properties_(std::move(spec.properties)) {
    for (auto& pairing : spec.paired) {
        slots_[pairing.index] = Slot{std::make_unique<VirtualMouse>(std::move(pairing.mouse)), pairing.connected};
    }
    // Only these two kinds get a mouse at their own index, and it starts connected. On a receiver
    // that index stands for the receiver itself.
    if (spec.mouse && (kind_ == Kind::cableMouse || kind_ == Kind::bluetoothMouse)) {
        slots_[selfIndex] = Slot{std::make_unique<VirtualMouse>(std::move(*spec.mouse)), true};
    }
}

std::optional<Report> VirtualInterface::answer(std::span<const std::uint8_t> request) {
    // The length test must come first, since the bytes read below and in the error report depend
    // on it.
    if (request.size() < 4 || request[0] != longReportId || kind_ == Kind::plain) return std::nullopt;
    const std::uint8_t index = request[1];
    if (kind_ != Kind::receiver) {
        if (index != selfIndex) return std::nullopt;
        // A Bluetooth mouse out of reach is simply not heard.
        if (!slots_.at(selfIndex).connected) return std::nullopt;
        return slots_.at(selfIndex).mouse->answer(request);
    }
    // A receiver speaks HID++ 1.0 itself and answers for the mice it cannot reach.
    if (index == selfIndex) return hidpp10Error(request, Hidpp10Error::invalidSubId);
    const auto it = slots_.find(index);
    // An empty slot and a paired mouse whose link is down give different errors, so the host can
    // tell them apart.
    if (it == slots_.end()) return hidpp10Error(request, Hidpp10Error::unknownDevice);
    if (!it->second.connected) return hidpp10Error(request, Hidpp10Error::resourceError);
    return it->second.mouse->answer(request);
}

std::optional<std::uint16_t> VirtualInterface::featureOf(std::uint8_t device, std::uint8_t featureIndex) const {
    const auto* m = mouse(device);
    if (!m) return std::nullopt;
    return m->state().featureAt(featureIndex);
}

// An index that was given but has no slot yields nothing; it does not fall back to another mouse.
// Without an index the first slot is taken.
std::optional<std::uint8_t> VirtualInterface::resolve(std::optional<std::uint8_t> index) const {
    if (index) return slots_.contains(*index) ? index : std::nullopt;
    if (slots_.empty()) return std::nullopt;
    return slots_.begin()->first;
}

VirtualMouse* VirtualInterface::mouse(std::uint8_t index) {
    const auto it = slots_.find(index);
    return it == slots_.end() ? nullptr : it->second.mouse.get();
}

const VirtualMouse* VirtualInterface::mouse(std::uint8_t index) const {
    // The cast is harmless because the other overload only looks the slot up.
    return const_cast<VirtualInterface*>(this)->mouse(index);
}

bool VirtualInterface::isConnected(std::uint8_t index) const {
    const auto it = slots_.find(index);
    return it != slots_.end() && it->second.connected;
}

// The slot must exist. The product id goes out low byte first: 0x4082 becomes 82 40.
Report VirtualInterface::notification(std::uint8_t index, bool connected) const {
    const std::uint16_t wpid = slots_.at(index).mouse->state().productId;
    return {shortReportId,
            index,
            connectionSubId,
            protocolUnifying,
            static_cast<std::uint8_t>(connected ? 0x00 : linkNotEstablished),
            static_cast<std::uint8_t>(wpid & 0xFF),
            static_cast<std::uint8_t>(wpid >> 8)};
}

bool VirtualInterface::hasLink() const { return kind_ == Kind::receiver || kind_ == Kind::bluetoothMouse; }

// An empty result covers both a refused change and a Bluetooth mouse that did connect, so callers
// that need the difference must ask isConnected.
std::optional<Report> VirtualInterface::connect(std::uint8_t index) {
    const auto it = slots_.find(index);
    // A link that is already up is left alone, so the mouse is not told of a reconnection that did
    // not happen.
    if (!hasLink() || it == slots_.end() || it->second.connected) return std::nullopt;
    it->second.connected = true;
    it->second.mouse->reconnected();
    // A Bluetooth mouse has no receiver to announce it: it just answers again.
    if (kind_ != Kind::receiver) return std::nullopt;
    return notification(index, true);
}

std::optional<Report> VirtualInterface::disconnect(std::uint8_t index) {
    const auto it = slots_.find(index);
    if (!hasLink() || it == slots_.end() || !it->second.connected) return std::nullopt;
    it->second.connected = false;
    if (kind_ != Kind::receiver) return std::nullopt;
    return notification(index, false);
}

bool VirtualInterface::pair(std::uint8_t index, VirtualMouseSpec mouse) {
    if (kind_ != Kind::receiver || index < 1 || index > 6) return false;
    // Replaces any mouse in the slot together with its state, and pointers to the old one become
    // invalid. The link starts down, so a later connect is what announces the new mouse.
    slots_[index] = Slot{std::make_unique<VirtualMouse>(std::move(mouse)), false};
    return true;
}

}  // namespace kestrilo::platform::sim
