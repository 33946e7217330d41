#pragma once
// The settings page's "stats" message: this computer's statistics, the time
// they were taken (milliseconds since 1970) and, only while signed in, every
// computer's statistics. The two payloads come in their owners' JSON forms.

#include <cstdint>
#include <optional>

#include "core/json/Value.h"

namespace kestrilo {

struct StatsMessage {
    json::Value stats;
    std::int64_t now = 0;
    std::optional<json::Value> computers;  // the key is left out when absent

    [[nodiscard]] json::Value toJSON() const {
        json::Object o;
        o.append("type", "stats");
        o.append("stats", stats);
        o.append("now", now);
        if (computers) o.append("computers", *computers);
        return o;
    }
};

}  // namespace kestrilo
