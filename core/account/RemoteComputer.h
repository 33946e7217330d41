#pragma once
// One computer's statistics as the server keeps them.

#include <string>

#include "core/json/JSONValue.h"
#include "core/json/Value.h"

namespace kestrilo {

struct RemoteComputer {
    std::string id;
    std::string platform;
    std::string name;
    std::string updatedAt;
    JSONValue stats;  // in the form that computer uploaded them

    [[nodiscard]] json::Value toJSON() const;
    // All five members; "stats" may be any JSON value.
    static json::Result<RemoteComputer> fromJSON(const json::Value& v);

    friend bool operator==(const RemoteComputer&, const RemoteComputer&) = default;
};

}  // namespace kestrilo
