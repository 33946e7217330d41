/*
 * Turns a battery reading into a JSON object and back; reading checks the members in turn and
 * stops at the first that does not fit.
 */
#include "core/stats/BatterySample.h"

namespace kestrilo {

json::Value BatterySample::toJSON() const {
    return json::makeObject({{"t", t}, {"pct", pct}, {"charging", charging}});
}

json::Result<BatterySample> BatterySample::fromJSON(const json::Value& value) {
    if (!value.isObject()) return json::fail("a battery sample must be an object");
    const json::Value* t = value.find("t");
    const json::Value* pct = value.find("pct");
    const json::Value* charging = value.find("charging");
    // A missing member and one of the wrong type both leave the optional empty, so they share one
    // error.
    auto time = t ? t->asInt64() : std::nullopt;
    if (!time) return json::fail("a battery sample needs a whole number \"t\"");
    auto percent = pct ? pct->asInt64() : std::nullopt;
    if (!percent) return json::fail("a battery sample needs a whole number \"pct\"");
    auto flag = charging ? charging->asBool() : std::nullopt;
    if (!flag) return json::fail("a battery sample needs a boolean \"charging\"");
    // Filled by position: the first two fields have the same type, so swapping them would still
    // compile.
    return BatterySample{*time, *percent, *flag};
}

}  // namespace kestrilo
