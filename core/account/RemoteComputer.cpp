/*
 * Turns one computer's record into a JSON object and back, carrying the statistics as a free JSON
 * tree whose presence is checked but not its content.
 */
#include "core/account/RemoteComputer.h"

#include "core/json/Fields.h"

namespace kestrilo {

json::Value RemoteComputer::toJSON() const {
    return json::makeObject(
        {{"id", id}, {"platform", platform}, {"name", name}, {"updatedAt", updatedAt}, {"stats", stats.toJSON()}});
}

json::Result<RemoteComputer> RemoteComputer::fromJSON(const json::Value& v) {
    auto id = json::readString(v.find("id"));
    auto platform = json::readString(v.find("platform"));
    auto name = json::readString(v.find("name"));
    auto updatedAt = json::readString(v.find("updatedAt"));
    const json::Value* statsValue = v.find("stats");
    if (!v.isObject() || !id || !platform || !name || !updatedAt || !statsValue)
        return json::fail("a computer needs \"id\", \"platform\", \"name\", \"updatedAt\" and \"stats\"");
    // Must stay below the check above, which rules out a null `statsValue`.
    auto stats = KESTRILO_TRY(JSONValue::fromJSON(*statsValue));
    // Filled by position: four neighbouring members are strings, so a swapped pair would still
    // compile.
    return RemoteComputer{*id, *platform, *name, *updatedAt, std::move(stats)};
}

}  // namespace kestrilo
