/*
 * Maps reprogrammable controls to the buttons they drive and to log labels. The `button` overloads
 * share the diversion tables through `lookup`, while `controlName` reads a separate label table
 * that never affects diversion.
 */
#include "core/hidpp/ControlNames.h"

#include <algorithm>

#include <fmt/format.h>

namespace kestrilo::Hidpp {

namespace {

// Scans in table order, so the first row with the id wins; the returned view points at the table's
// literal text.
template <std::size_t N>
std::optional<std::string_view> lookup(const std::array<std::pair<std::uint16_t, std::string_view>, N>& table,
                                       std::uint16_t id) {
    for (const auto& [key, name] : table) {
        if (key == id) return name;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> controlName(std::uint16_t cid) { return lookup(controlNames, cid); }

std::optional<std::string_view> button(std::uint16_t cid) { return lookup(divertedControls, cid); }

std::optional<ButtonRule> button(const ControlInfo& c) {
    // The control id outranks the task: 00C4 with task 00A9 drives "modeShift", not "gesture".
    if (auto name = lookup(divertedControls, c.cid)) return ButtonRule{*name, fmt::format("cid {:04X}", c.cid)};
    if (auto name = lookup(divertedTasks, c.taskId)) return ButtonRule{*name, fmt::format("task {:04X}", c.taskId)};
    return std::nullopt;
}

std::optional<std::string_view> button(std::uint16_t cid, std::span<const ControlInfo> controls) {
    const auto it = std::find_if(controls.begin(), controls.end(), [&](const ControlInfo& c) { return c.cid == cid; });
    // An id the mouse did not list gives nothing, even when `divertedControls` has it.
    if (it == controls.end()) return std::nullopt;
    if (auto rule = button(*it)) return rule->button;
    return std::nullopt;
}

std::string describeControls(std::span<const ControlInfo> controls) {
    std::string out;
    for (const auto& c : controls) {
        if (!out.empty()) out += ", ";
        const auto label = controlName(c.cid);
        // The flags print low byte first, so 0x0131 reads "31/01". Two digits is a minimum width:
        // a task id above FF prints in full.
        out += fmt::format("{:04X}/{:02X}{} fl={:02X}/{:02X} g={:02X}/{:02X}", c.cid, c.taskId,
                           label ? fmt::format(" {}", *label) : std::string(), c.flags & 0xFF, c.flags >> 8, c.group,
                           c.groupMask);
    }
    return out;
}

}  // namespace kestrilo::Hidpp
