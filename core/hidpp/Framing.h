#pragma once
// HID++ 2.0 framing: the report layout shared by every feature, building the
// 20-byte long request and telling replies, error replies, device events and
// connection notifications apart. Every byte position counts from the report
// id, which is byte 0. Pure functions, no state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrilo::Hidpp {

using Byte = std::uint8_t;
// A received report or a reply, report id first; any length.
using Bytes = std::vector<Byte>;
using ByteView = std::span<const Byte>;

inline constexpr std::int64_t logitechVendorId = 0x046D;
inline constexpr Byte cableDevice = 0xFF;
inline constexpr Byte bluetoothDevice = 0xFF;
// Only ever received: error replies and connection notifications may use it.
inline constexpr Byte shortReportId = 0x10;
// Every request is a long report.
inline constexpr Byte longReportId = 0x11;
inline constexpr std::size_t longReportLength = 20;
// Low nibble of byte 3 of every request; replies echo it, device events carry 0.
inline constexpr Byte softwareId = 0x0A;
inline constexpr Byte hidpp20Error = 0xFF;
inline constexpr Byte hidpp10Error = 0x8F;
// Byte 2 of a connection notification.
inline constexpr Byte connectionNotification = 0x41;

// Byte positions of the long report.
namespace At {
inline constexpr std::size_t reportId = 0;
inline constexpr std::size_t device = 1;
inline constexpr std::size_t featureIndex = 2;
inline constexpr std::size_t address = 3;
inline constexpr std::size_t params = 4;
// In an error reply: byte 3 is the request's feature index, byte 4 its
// address, byte 5 the error code.
inline constexpr std::size_t errorFeatureIndex = 3;
inline constexpr std::size_t errorAddress = 4;
inline constexpr std::size_t errorCode = 5;
}  // namespace At

inline constexpr std::size_t maxParams = longReportLength - At::params;

using Request = std::array<Byte, longReportLength>;

// Function shifted into the high nibble, software id in the low one.
[[nodiscard]] Byte address(Byte function, Byte swId = softwareId);

// 0x11, device, feature index, address, then the first 16 argument bytes
// zero-filled; argument bytes beyond 16 are dropped.
[[nodiscard]] Request request(Byte device, Byte featureIndex, Byte function, ByteView args = {});

// The report with the report id put in front when the HID layer delivered it
// without one. A report id of 0 means the device uses none: unchanged.
[[nodiscard]] Bytes normalize(ByteView report, std::uint32_t reportId);
// The same into `out`, whose room is reused: a caller that keeps `out` from
// one report to the next allocates nothing once it has held the longest.
void normalizeInto(ByteView report, std::uint32_t reportId, Bytes& out);

// Whether `report` answers the request so addressed, as its reply or as an
// error reply (a short report can only ever match as an error).
[[nodiscard]] bool matches(ByteView report, Byte device, Byte featureIndex, Byte address);

// The error code of a matching report, or nothing when it is the normal reply.
[[nodiscard]] std::optional<Byte> errorCode(ByteView report, Byte featureIndex, Byte address);

// HID++ 1.0 error codes that say no HID++ 2.0 device can be reached at the
// index a request went to.
namespace Hidpp10Error {
// The index speaks HID++ 1.0 only: a receiver asked at its own index.
inline constexpr Byte invalidSubId = 0x01;
inline constexpr Byte unknownDevice = 0x08;  // nothing paired at that index
inline constexpr Byte resourceError = 0x09;  // paired, but its link is down
}  // namespace Hidpp10Error

// Whether an error reply says that nothing is there to answer: one of the
// HID++ 1.0 errors above. Any other error (a busy or confused device, any
// HID++ 2.0 error) came from something that is there, so it proves nothing.
[[nodiscard]] bool saysNoDevice(ByteView errorReply);

// "HID++ 2.0 error 0x05" or "HID++ 1.0 error 0x..."; nothing below 3 bytes.
[[nodiscard]] std::optional<std::string> errorDescription(ByteView report);

// Byte 1 of such a report names the device index whose connection changed.
[[nodiscard]] bool isConnectionNotification(ByteView report);

// A long report that is neither an error nor a reply to our software id.
[[nodiscard]] bool isDeviceEvent(ByteView report);

// Reads a big-endian 16-bit number at `at`; the caller checks the length.
[[nodiscard]] inline std::uint16_t be16(ByteView bytes, std::size_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}
[[nodiscard]] inline Byte high(std::uint16_t v) { return static_cast<Byte>(v >> 8); }
[[nodiscard]] inline Byte low(std::uint16_t v) { return static_cast<Byte>(v & 0xFF); }

}  // namespace kestrilo::Hidpp
