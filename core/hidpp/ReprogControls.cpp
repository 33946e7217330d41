/*
 * Decodes control descriptions and events, and builds the writes that divert controls or give them
 * back. Button events list the ids held at that moment, so presses and releases come from
 * comparing one list with the previous one. divertWrites decides which controls need a write, and
 * DivertWrite::args turns each into request parameters through the same flag builder that
 * cidResetArgs uses. The functions keep no state: the caller holds the told and held ids and
 * passes them in.
 */
#include "core/hidpp/ReprogControls.h"

#include <algorithm>

namespace kestrilo::Hidpp {

namespace {

// Set-reporting flag bits: a "valid" bit makes the device take its neighbour.
constexpr Byte divertBit = 0x01;
// Without this bit the device leaves diverting as it is, so giving back means sending it with
// divertBit clear.
constexpr Byte divertValid = 0x02;
constexpr Byte rawXYBit = 0x10;
constexpr Byte rawXYValid = 0x20;

bool contains(std::span<const std::uint16_t> ids, std::uint16_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::array<Byte, 5> DivertWrite::args() const {
    return setCidReportingArgs(cid, divert ? Reporting::divert : Reporting::giveBack,
                               rawXY ? RawXY::with : RawXY::without);
}

std::optional<ControlInfo> controlInfo(ByteView r) {
    using namespace ReprogControls;
    if (r.size() <= InfoAt::additionalFlags) return std::nullopt;
    // The flags are split: byte 8 is the low half and byte 12 the high one, so 0x31 and 0x01 give
    // 0x0131.
    return ControlInfo{
        .cid = be16(r, InfoAt::cid),
        .taskId = be16(r, InfoAt::taskId),
        .flags = static_cast<std::uint16_t>(r[InfoAt::flags] | (r[InfoAt::additionalFlags] << 8)),
        .position = r[InfoAt::position],
        .group = r[InfoAt::group],
        .groupMask = r[InfoAt::groupMask],
    };
}

Byte cidReporting(Reporting reporting, RawXY rawXY) {
    const bool divert = reporting == Reporting::divert;
    Byte flags = divertValid | (divert ? divertBit : 0);
    // Raw motion has its own valid bit, set when giving back too; otherwise raw motion would stay
    // diverted after the button was returned.
    if (rawXY == RawXY::with) flags |= rawXYValid | (divert ? rawXYBit : 0);
    return flags;
}

ControlReportingArgs setCidReportingArgs(std::uint16_t cid, Reporting reporting, RawXY rawXY) {
    return {high(cid), low(cid), cidReporting(reporting, rawXY), 0, 0};
}

std::optional<ControlReportingArgs> cidResetArgs(const ControlInfo& info, ByteView r) {
    using namespace ReprogControls;
    // A reply about another control must not decide this one's reset.
    if (r.size() < ReportingAt::remap + 2 || be16(r, ReportingAt::cid) != info.cid) return std::nullopt;
    const Byte flags = r[ReportingAt::flags];
    const std::uint16_t remap = be16(r, ReportingAt::remap);
    const bool diverted = (flags & (mappingDiverted | mappingRawXYDiverted)) != 0;
    // Raw motion is given back if it is diverted now or if the control supports it at all.
    const Byte reporting = cidReporting(Reporting::giveBack,
                                        (flags & mappingRawXYDiverted) || info.rawXY() ? RawXY::with : RawXY::without);
    const auto args = [&](Byte rep, std::uint16_t to) {
        return ControlReportingArgs{high(info.cid), low(info.cid), rep, high(to), low(to)};
    };
    if (remap != 0) {
        // A remap to the control's own id is the normal mapping; 0 leaves it.
        const std::uint16_t to = remap == info.cid ? 0 : info.cid;
        // One write undoes both. Control 0x00C3, diverted without raw motion and remapped to
        // 0x0052, gets 00 C3 02 00 C3; had it been mapped to itself, the last two bytes would be
        // 0.
        if (diverted) return args(reporting, to);
        if (remap == info.cid) return std::nullopt;
        // Reporting flags of 0 carry no valid bit, so only the remap changes.
        return args(0, info.cid);
    }
    if (diverted) return args(reporting, 0);
    return std::nullopt;
}

std::optional<ControlEvent> controlEvent(ByteView r, Byte featureIndex) {
    using namespace ReprogControls;
    // Eight bytes cover both motion values, the second at bytes 6 and 7; the button event needs
    // more and is tested separately.
    if (r.size() < 8 || r[At::reportId] != longReportId) return std::nullopt;
    const Byte index = r[At::featureIndex];
    if (index == hidpp10Error || index == hidpp20Error || (r[At::address] & 0x0F) != 0 || index != featureIndex) {
        return std::nullopt;
    }
    const Byte event = r[At::address] >> 4;
    if (event == rawXYEvent) {
        // Motion is signed: 0xFFFE is -2.
        return ControlEvent::rawXY(static_cast<std::int16_t>(be16(r, dxAt)), static_cast<std::int16_t>(be16(r, dyAt)));
    }
    // Four slots of two bytes from byte 4 need 12 bytes.
    if (event == divertedButtonsEvent && r.size() >= heldAt + 2 * heldSlots) {
        std::vector<std::uint16_t> held;
        for (std::size_t slot = 0; slot < heldSlots; ++slot) {
            // An id of 0 is an empty slot. With all four empty the event still goes out with an
            // empty list, which is how the last release is noticed.
            if (const auto id = be16(r, heldAt + 2 * slot); id != 0) held.push_back(id);
        }
        return ControlEvent::buttons(std::move(held));
    }
    return std::nullopt;
}

// With 0x52 and 0x53 held and 0x53 and 0x56 now, 0x56 is pressed and 0x52 released.
ButtonDiff diffButtons(std::span<const std::uint16_t> held, std::span<const std::uint16_t> now) {
    ButtonDiff diff;
    for (auto id : now) {
        if (!contains(held, id)) diff.pressed.push_back(id);
    }
    for (auto id : held) {
        if (!contains(now, id)) diff.released.push_back(id);
    }
    return diff;
}

ButtonDiff buttonChanges(std::span<const std::uint16_t> held, std::span<const std::uint16_t> now,
                         const std::set<std::uint16_t>& diverted, OptionsPlus optionsPlus) {
    auto diff = diffButtons(held, now);
    if (optionsPlus == OptionsPlus::running) {
        diff.pressed.clear();
    } else {
        // Only presses are filtered, so a control no longer in diverted can still report its
        // release.
        std::erase_if(diff.pressed, [&](std::uint16_t id) { return !diverted.contains(id); });
    }
    return diff;
}

std::vector<DivertWrite> divertWrites(std::span<const ControlInfo> controls, const std::set<std::uint16_t>& told,
                                      Told stale, Divert divert, OptionsPlus optionsPlus) {
    std::vector<DivertWrite> writes;
    if (optionsPlus == OptionsPlus::running) return writes;
    const bool allowed = divert == Divert::allowed;
    for (const auto& c : controls) {
        if (!c.divertable()) continue;
        if (told.contains(c.cid)) {
            // A control believed diverted is skipped only if that is wanted and still current.
            // After a reconnect it is diverted again, and when diverting is forbidden it is given
            // back, stale or not.
            if (allowed && stale == Told::current) continue;
            writes.push_back({.cid = c.cid, .divert = allowed, .rawXY = c.rawXY()});
        } else if (allowed) {
            // A control not in told is written only to divert it; with diverting forbidden there
            // is nothing to give back.
            writes.push_back({.cid = c.cid, .divert = true, .rawXY = c.rawXY()});
        }
    }
    return writes;
}

}  // namespace kestrilo::Hidpp
