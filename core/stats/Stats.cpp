/*
 * Converts usage statistics between their maps and a JSON tree. Writing walks both maps in key
 * order, so equal statistics give their members in the same order. Reading goes top down: fromJSON
 * checks the document and its two parts, then hands each mouse to readSamples and each day to
 * readCounts. The first error ends the whole read, so a caller gets complete statistics or a
 * message, not a half-filled result.
 */
#include "core/stats/Stats.h"

#include "core/json/Fields.h"

namespace kestrilo {
namespace {

json::Result<std::vector<BatterySample>> readSamples(const std::string& mouse, const json::Value& value) {
    const json::Array* list = value.asArray();
    if (!list) return json::fail("the battery history of \"" + mouse + "\" must be an array");
    std::vector<BatterySample> samples;
    samples.reserve(list->size());
    for (const json::Value& element : *list) {
        if (element.isNull()) continue;
        auto sample = BatterySample::fromJSON(element);
        if (!sample) return json::fail("\"" + mouse + "\": " + sample.error().message);
        samples.push_back(*sample);
    }
    return samples;
}

json::Result<std::map<std::string, std::int64_t>> readCounts(const std::string& day, const json::Value& value) {
    const json::Object* counts = value.asObject();
    if (!counts) return json::fail("the gestures of " + day + " must be an object");
    std::map<std::string, std::int64_t> out;
    for (const json::Member& m : *counts) {
        // A null gets no exemption here, unlike a null sample, mouse or day: a count that asInt64
        // does not accept fails the read.
        auto count = m.value.asInt64();
        if (!count) return json::fail("the count " + day + " " + m.key + " must be a whole number");
        out.insert_or_assign(m.key, *count);
    }
    return out;
}

}  // namespace

json::Value Stats::toJSON() const {
    json::Object out;
    json::Object mice;
    for (const auto& [mouse, samples] : battery) mice.append(mouse, json::arrayOf(samples));
    out.append("battery", std::move(mice));
    json::Object days;
    // The keys start with the year, so the map's text order writes the days oldest first.
    for (const auto& [day, counts] : gestures) days.append(day, json::objectOf(counts));
    out.append("gestures", std::move(days));
    return out;
}

json::Result<Stats> Stats::fromJSON(const json::Value& value) {
    Stats stats;
    if (value.isNull()) return stats;
    if (!value.isObject()) return json::fail("statistics must be an object");

    if (const json::Value* battery = value.find("battery"); battery && !battery->isNull()) {
        const json::Object* mice = battery->asObject();
        if (!mice) return json::fail("\"battery\" must be an object");
        for (const json::Member& m : *mice) {
            if (m.value.isNull()) continue;
            auto samples = KESTRILO_TRY(readSamples(m.key, m.value));
            // Should the object carry a name twice, the later samples replace the earlier ones;
            // the two lists are not joined.
            stats.battery.insert_or_assign(m.key, std::move(samples));
        }
    }
    if (const json::Value* gestures = value.find("gestures"); gestures && !gestures->isNull()) {
        const json::Object* days = gestures->asObject();
        if (!days) return json::fail("\"gestures\" must be an object");
        for (const json::Member& m : *days) {
            if (m.value.isNull()) continue;
            auto counts = KESTRILO_TRY(readCounts(m.key, m.value));
            stats.gestures.insert_or_assign(m.key, std::move(counts));
        }
    }
    return stats;
}

}  // namespace kestrilo
