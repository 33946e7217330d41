/*
 * Keeps one record per mouse model and decides when a sighting is worth saving. A sighting becomes
 * a fresh record, is completed from the stored one and is then held back if nothing changed or the
 * last write is too recent. The maps passed in are never altered: callers get a new map, or
 * nothing when there is nothing to store.
 */
#include "core/model/KnownMouse.h"

#include <algorithm>

#include "core/json/Fields.h"
#include "core/model/DeviceSettings.h"
#include "core/model/MouseInfo.h"

namespace kestrilo {

KnownMouse KnownMouse::of(const MouseInfo& mouse, std::int64_t at) {
    KnownMouse k;
    k.model = mouse.kind();
    const auto offers = [&](std::string_view button) {
        // An mx-master is credited with both extra buttons even when none is diverted at the
        // moment. Other mice must report them.
        return k.model == "mx-master" ||
               std::find(mouse.divertedButtons.begin(), mouse.divertedButtons.end(), button) !=
                   mouse.divertedButtons.end();
    };
    if (offers("gesture")) k.buttons.emplace_back("gesture");
    if (offers("modeShift")) k.buttons.emplace_back("modeShift");
    k.buttons.emplace_back("back");
    k.buttons.emplace_back("forward");
    k.lastSeen = at;
    k.battery = mouse.battery;
    k.state = MouseState::of(mouse, at);
    return k;
}

namespace {

// True while fewer than saveInterval ms have passed since `lastSeen`. The
// difference is taken in unsigned arithmetic, which cannot overflow once
// now >= lastSeen; a lastSeen in the future counts as elapsed.
bool withinSaveInterval(std::int64_t lastSeen, std::int64_t now) {
    if (lastSeen > now) return false;
    const auto elapsed = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(lastSeen);
    return elapsed < static_cast<std::uint64_t>(KnownMouse::saveInterval);
}

}  // namespace

std::optional<KnownMouse::Map> KnownMouse::seen(const MouseInfo& mouse, bool cameOnline, const Map& known,
                                                std::int64_t now) {
    const std::string key = DeviceSettings::modelName(mouse.name);
    KnownMouse fresh = of(mouse, now);
    auto it = known.find(key);
    // A model not seen before is stored at once, since there is no earlier write to space it from.
    if (it == known.end()) {
        Map out = known;
        out.emplace(key, std::move(fresh));
        return out;
    }
    const KnownMouse& old = it->second;
    KnownMouse updated;
    updated.model = fresh.model;
    updated.buttons = fresh.buttons;
    updated.lastSeen = now;
    // A sighting without a battery level keeps the last known one, so a missing reading does not
    // count as a change.
    updated.battery = fresh.battery ? fresh.battery : old.battery;
    updated.state = MouseState::reported(fresh.state, old.state);

    // lastSeen is left out of the comparison because it differs at almost every sighting and would
    // make each one look like a change.
    const bool unchanged = updated.model == old.model && updated.buttons == old.buttons &&
                           updated.battery == old.battery && updated.state == old.state;
    if (!cameOnline && unchanged) return std::nullopt;
    // A change inside the interval is not lost for good: the stored record stays old, so a later
    // sighting still differs from it. With a last write at 1000000, 1599999 is held back and
    // 1600000 is saved.
    if (withinSaveInterval(old.lastSeen, now)) return std::nullopt;

    Map out = known;
    out.insert_or_assign(key, std::move(updated));
    return out;
}

KnownMouse::Map KnownMouse::merged(const Map& a, const Map& b) {
    Map out = a;
    for (const auto& [key, y] : b) {
        auto it = out.find(key);
        if (it == out.end()) {
            out.emplace(key, y);
            continue;
        }
        const KnownMouse& x = it->second;
        // On equal times the record from the first map stays. This is a copy because x refers to
        // the entry overwritten below, and its state is still needed.
        KnownMouse m = y.lastSeen > x.lastSeen ? y : x;
        m.state = MouseState::latest(x.state, y.state);
        it->second = std::move(m);
    }
    return out;
}

json::Value KnownMouse::toJSON() const {
    json::Object o;
    o.append("model", model);
    o.append("buttons", json::arrayOf(buttons));
    o.append("lastSeen", lastSeen);
    o.append("battery", json::orNull(battery));
    o.append("state", json::orNull(state));
    return o;
}

json::Result<KnownMouse> KnownMouse::fromJSON(const json::Value& v) {
    if (!v.isObject()) return json::fail("a known mouse must be an object");
    KnownMouse k;
    k.model = json::readString(v.find("model")).value_or("other");
    k.buttons = json::readList<std::string>(v.find("buttons"), json::stringElement).value_or(std::vector<std::string>{});
    // A missing time reads as 0, long ago, so it does not hold back the next save.
    k.lastSeen = json::readInt(v.find("lastSeen")).value_or(0);
    k.battery = json::readInt(v.find("battery"));
    if (const json::Value* s = v.find("state"); s && s->isObject()) k.state = *MouseState::fromJSON(*s);
    return k;
}

}  // namespace kestrilo
