#pragma once
// Which reprogrammable controls drive which of the system's buttons, and the
// short labels of controls in log text.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/hidpp/ControlInfo.h"

namespace kestrilo::Hidpp {

// Control ids the system diverts, with the button each one drives.
inline constexpr std::array<std::pair<std::uint16_t, std::string_view>, 2> divertedControls = {{
    {0x00C3, "gesture"},
    {0x00C4, "modeShift"},
}};
// Task ids diverted when the control id is not listed above.
inline constexpr std::array<std::pair<std::uint16_t, std::string_view>, 1> divertedTasks = {{
    {0x00A9, "gesture"},
}};

// Labels for log text only.
inline constexpr std::array<std::pair<std::uint16_t, std::string_view>, 12> controlNames = {{
    {0x0050, "L"},
    {0x0051, "R"},
    {0x0052, "mid"},
    {0x0053, "back"},
    {0x0056, "fwd"},
    {0x005B, "tilt-L"},
    {0x005D, "tilt-R"},
    {0x00C3, "gesture"},
    {0x00C4, "smartshift"},
    {0x00D7, "vgesture"},
    {0x00FD, "dpi"},
    {0x01A0, "haptic"},
}};

[[nodiscard]] std::optional<std::string_view> controlName(std::uint16_t cid);

struct ButtonRule {
    std::string_view button;
    std::string rule;  // "cid 00C3" or "task 00A9": why the control drives it
    friend bool operator==(const ButtonRule&, const ButtonRule&) = default;
};

// The button a control id drives.
[[nodiscard]] std::optional<std::string_view> button(std::uint16_t cid);
// The button a control drives, by control id first, then by task id.
[[nodiscard]] std::optional<ButtonRule> button(const ControlInfo& control);
// The button of the first control in `controls` with that id.
[[nodiscard]] std::optional<std::string_view> button(std::uint16_t cid, std::span<const ControlInfo> controls);

// "00C3/00A9 gesture fl=31/01 g=04/00, ..." for the log.
[[nodiscard]] std::string describeControls(std::span<const ControlInfo> controls);

}  // namespace kestrilo::Hidpp
