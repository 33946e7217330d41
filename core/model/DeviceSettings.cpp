/*
 * Handles the optional settings of one mouse model: tests whether any are set, reduces a mouse
 * name to its model name, and converts the settings to and from JSON.
 */
#include "core/model/DeviceSettings.h"

#include "core/json/Fields.h"
#include "core/text/Text.h"

namespace kestrilo {

// Tests presence, not value: invertScroll set to false still counts as a setting.
bool DeviceSettings::isEmpty() const {
    return !dpi && !reportRateHz && !smartShift && !invertScroll && !invertThumbWheel;
}

namespace {

// One round of the rule: trim, then strip " for business", then " b".
std::string stripOnce(std::string_view name) {
    // `s` is a view into `name`, so the caller's text must live until the copy is returned. The
    // counts 13 and 2 are the lengths of the two suffixes, leading space included.
    std::string_view s = text::trimmed(name, text::Whitespace::Blanks);
    if (text::lowercased(s).ends_with(" for business")) s = text::droppingLastCodePoints(s, 13);
    if (text::lowercased(s).ends_with(" b")) s = text::droppingLastCodePoints(s, 2);
    return std::string(s);
}

}  // namespace

std::string DeviceSettings::modelName(std::string_view name) {
    std::string current(name);
    // Each round either shortens the text or leaves it as it is, so this ends.
    for (;;) {
        // "Mouse for Business B" loses " B" in the first round and " for Business" in the second;
        // the third changes nothing and ends the loop.
        std::string next = stripOnce(current);
        if (next == current) return next;
        current = std::move(next);
    }
}

json::Value DeviceSettings::toJSON() const {
    json::Object o;
    o.append("dpi", json::orNull(dpi));
    o.append("reportRateHz", json::orNull(reportRateHz));
    o.append("smartShift", json::orNull(smartShift));
    o.append("invertScroll", json::orNull(invertScroll));
    o.append("invertThumbWheel", json::orNull(invertThumbWheel));
    return o;
}

json::Result<DeviceSettings> DeviceSettings::fromJSON(const json::Value& v) {
    if (!v.isObject()) return json::fail("device settings must be an object");
    DeviceSettings d;
    d.dpi = json::readInt(v.find("dpi"));
    d.reportRateHz = json::readInt(v.find("reportRateHz"));
    // Only an object reaches SmartShiftSettings::fromJSON, whose result is dereferenced unchecked;
    // otherwise the field stays absent.
    if (const json::Value* s = v.find("smartShift"); s && s->isObject()) d.smartShift = *SmartShiftSettings::fromJSON(*s);
    d.invertScroll = json::readBool(v.find("invertScroll"));
    d.invertThumbWheel = json::readBool(v.find("invertThumbWheel"));
    return d;
}

}  // namespace kestrilo
