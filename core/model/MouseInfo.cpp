/*
 * Sorts mice into families by name and writes their state as JSON for the settings page. The
 * resolution details go out as a separate object, apart from the fixed set of main keys.
 */
#include "core/model/MouseInfo.h"

#include "core/json/Fields.h"
#include "core/text/Text.h"

namespace kestrilo {

std::string MouseInfo::kindOf(std::string_view name) {
    // Only the start of the name counts, in any letter case and with the space: "MX Master 3"
    // gives "mx-master", while "My MX Master" gives "other".
    const std::string lower = text::lowercased(name);
    if (lower.starts_with("pro x")) return "superlight";
    if (lower.starts_with("mx master")) return "mx-master";
    return "other";
}

json::Value MouseInfo::toJSON() const {
    json::Object o;
    o.append("id", id);
    o.append("name", name);
    // Worked out at each call and not stored. It is also the only sign of a keyboard in this
    // object, as the flag itself is not written.
    o.append("kind", kind());
    o.append("receiver", receiver);
    o.append("online", online);
    o.append("battery", json::orNull(battery));
    o.append("batteryApproximate", batteryApproximate);
    o.append("charging", charging);
    o.append("externalPower", externalPower);
    o.append("full", full);
    o.append("dpi", json::orNull(dpi));
    o.append("defaultDpi", json::orNull(defaultDpi));
    o.append("dpiMin", json::orNull(dpiMin));
    o.append("dpiMax", json::orNull(dpiMax));
    o.append("dpiStep", json::orNull(dpiStep));
    o.append("canSetDpi", canSetDpi);
    o.append("reportRateHz", json::orNull(reportRateHz));
    o.append("supportedReportRatesHz", json::arrayOf(supportedReportRatesHz));
    o.append("onboard", json::orNull(onboard));
    o.append("divertedButtons", json::arrayOf(divertedButtons));
    o.append("optionsPlusRunning", optionsPlusRunning);
    o.append("smartShift", smartShift.toJSON());
    o.append("invertScroll", json::orNull(invertScroll));
    o.append("invertThumbWheel", json::orNull(invertThumbWheel));
    return o;
}

json::Value MouseInfo::resolutionJSON() const {
    json::Object o;
    o.append("choices", dpiChoices.toJSON());
    o.append("refused", json::orNull(refusedDpi));
    return o;
}

}  // namespace kestrilo
