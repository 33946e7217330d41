#pragma once
// Reprogrammable controls version 4, 0x1B04: listing a mouse's controls,
// diverting them to the host and giving them back, and the events a diverted
// control sends.

#include <array>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "core/hidpp/ControlEvent.h"
#include "core/hidpp/ControlInfo.h"
#include "core/hidpp/DivertWrite.h"
#include "core/hidpp/Framing.h"

namespace kestrilo::Hidpp {

namespace Feature {
inline constexpr std::uint16_t reprogControlsV4 = 0x1B04;
}

namespace ReprogControls {
// No parameters. Reply byte 4: the number of controls.
inline constexpr Byte getCount = 0;
// Parameter: the control index. Reply: controlInfo.
inline constexpr Byte getControlInfo = 1;
// Parameters: cid high, low. Reply: 4-5 cid, 6 reporting flags, 7-8 remap.
inline constexpr Byte getControlReporting = 2;
// Parameters: cid high, low, reporting flags, remap high, low.
inline constexpr Byte setControlReporting = 3;
// Event numbers (byte 3, high nibble) of the device events.
inline constexpr Byte divertedButtonsEvent = 0;
inline constexpr Byte rawXYEvent = 1;

inline constexpr std::size_t countAt = 4;
namespace InfoAt {
inline constexpr std::size_t cid = 4;
inline constexpr std::size_t taskId = 6;
inline constexpr std::size_t flags = 8;
inline constexpr std::size_t position = 9;
inline constexpr std::size_t group = 10;
inline constexpr std::size_t groupMask = 11;
inline constexpr std::size_t additionalFlags = 12;
}  // namespace InfoAt
namespace ReportingAt {
inline constexpr std::size_t cid = 4;
inline constexpr std::size_t flags = 6;
inline constexpr std::size_t remap = 7;
}  // namespace ReportingAt
inline constexpr std::size_t heldAt = 4;
inline constexpr std::size_t heldSlots = 4;
inline constexpr std::size_t dxAt = 4;
inline constexpr std::size_t dyAt = 6;
}  // namespace ReprogControls

// Bits of the reporting flags as read back.
inline constexpr Byte mappingDiverted = 0x01;
inline constexpr Byte mappingRawXYDiverted = 0x10;

using ControlReportingArgs = std::array<Byte, 5>;

// Absent below 13 bytes.
[[nodiscard]] std::optional<ControlInfo> controlInfo(ByteView reply);
// 0x03 divert, 0x02 give back, 0x33 and 0x22 with raw motion.
[[nodiscard]] Byte cidReporting(Reporting reporting, RawXY rawXY);
// cid, cidReporting, remap 0 (unchanged).
[[nodiscard]] ControlReportingArgs setCidReportingArgs(std::uint16_t cid, Reporting reporting, RawXY rawXY);
// The write that puts back a control left diverted or remapped by other
// software, from its reporting reply; absent when nothing needs changing.
[[nodiscard]] std::optional<ControlReportingArgs> cidResetArgs(const ControlInfo& info, ByteView reporting);
// The event in a device report of the feature at `featureIndex`, or absent.
[[nodiscard]] std::optional<ControlEvent> controlEvent(ByteView report, Byte featureIndex);

struct ButtonDiff {
    std::vector<std::uint16_t> pressed;   // in the order of now
    std::vector<std::uint16_t> released;  // in the order of held
    friend bool operator==(const ButtonDiff&, const ButtonDiff&) = default;
};

[[nodiscard]] ButtonDiff diffButtons(std::span<const std::uint16_t> held, std::span<const std::uint16_t> now);
// Presses only of diverted ids, and none while Logi Options+ runs; releases
// always pass, so a held button is never left down.
[[nodiscard]] ButtonDiff buttonChanges(std::span<const std::uint16_t> held, std::span<const std::uint16_t> now,
                                       const std::set<std::uint16_t>& diverted, OptionsPlus optionsPlus);

// The writes that bring the divertable controls to the wanted state. `told`:
// what the system believes it diverted; `stale`: whether the mouse reconnected
// since and may have forgotten; `divert`: whether diverting is wanted now. While Logi Options+
// runs nothing is written at all: it configures the same mice as it starts,
// and a give-back written then could undo its own diverting.
[[nodiscard]] std::vector<DivertWrite> divertWrites(std::span<const ControlInfo> controls,
                                                    const std::set<std::uint16_t>& told, Told stale, Divert divert,
                                                    OptionsPlus optionsPlus);

}  // namespace kestrilo::Hidpp
