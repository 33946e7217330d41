/*
 * Converts SmartShift settings to and from a two-key JSON object.
 */
#include "core/model/SmartShiftSettings.h"

#include "core/json/Fields.h"

namespace kestrilo {

json::Value SmartShiftSettings::toJSON() const {
    json::Object o;
    o.append("auto", automatic);
    o.append("sensitivity", sensitivity);
    return o;
}

json::Result<SmartShiftSettings> SmartShiftSettings::fromJSON(const json::Value& v) {
    if (!v.isObject()) return json::fail("SmartShift settings must be an object");
    SmartShiftSettings s;
    s.automatic = json::readBool(v.find("auto")).value_or(false);
    // A number outside 1...50, say 80, is kept as read; 50 is used only when readInt yields
    // nothing.
    s.sensitivity = json::readInt(v.find("sensitivity")).value_or(50);
    return s;
}

}  // namespace kestrilo
