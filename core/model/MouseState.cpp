/*
 * Builds snapshots of device values from a mouse reading, chooses which snapshot to keep and
 * converts them to and from JSON. A reading becomes a state in of, reported then weighs it against
 * the stored one through sameValues, and latest decides between two states by time alone.
 */
#include "core/model/MouseState.h"

#include "core/json/Fields.h"
#include "core/model/MouseInfo.h"

namespace kestrilo {

std::optional<MouseState> MouseState::of(const MouseInfo& mouse, std::int64_t at) {
    std::optional<SmartShiftSettings> smartShift;
    // The settings hold a plain number, so a wheel whose sensitivity was not read yields no
    // SmartShift part at all.
    if (mouse.smartShift.supported && mouse.smartShift.sensitivity)
        smartShift = SmartShiftSettings{mouse.smartShift.automatic, *mouse.smartShift.sensitivity};
    if (!mouse.dpi && !mouse.reportRateHz && !smartShift) return std::nullopt;
    return MouseState{mouse.dpi, smartShift, mouse.reportRateHz, at};
}

bool MouseState::sameValues(const std::optional<MouseState>& other) const {
    return other && dpi == other->dpi && smartShift == other->smartShift && reportRateHz == other->reportRateHz;
}

std::optional<MouseState> MouseState::reported(const std::optional<MouseState>& fresh,
                                               const std::optional<MouseState>& stored) {
    if (!fresh) return stored;
    if (!stored) return fresh;
    // Stored 1000 dpi at 5 and fresh 1000 dpi at 9 keep the 5; a fresh state lacking the dpi
    // differs and replaces the stored one whole, with no merging.
    return fresh->sameValues(stored) ? stored : fresh;
}

std::optional<MouseState> MouseState::latest(const std::optional<MouseState>& a, const std::optional<MouseState>& b) {
    if (!b) return a;
    if (!a) return b;
    return b->at > a->at ? b : a;
}

json::Value MouseState::toJSON() const {
    json::Object o;
    if (dpi) o.append("dpi", *dpi);
    if (smartShift) o.append("smartShift", smartShift->toJSON());
    if (reportRateHz) o.append("reportRateHz", *reportRateHz);
    o.append("at", at);
    return o;
}

json::Result<MouseState> MouseState::fromJSON(const json::Value& v) {
    if (!v.isObject()) return json::fail("a mouse state must be an object");
    MouseState s;
    s.dpi = json::readInt(v.find("dpi"));
    // The result can be dereferenced unchecked because fromJSON fails only on a non-object, ruled
    // out just before.
    if (const json::Value* ss = v.find("smartShift"); ss && ss->isObject()) s.smartShift = *SmartShiftSettings::fromJSON(*ss);
    s.reportRateHz = json::readInt(v.find("reportRateHz"));
    s.at = json::readInt(v.find("at")).value_or(0);
    return s;
}

}  // namespace kestrilo
