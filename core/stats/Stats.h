#pragma once
// One computer's usage statistics: completed gestures counted per day, and
// the battery history of each mouse. The content of "stats.json", of the
// settings page's "stats" message and, thinned, of the upload.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/json/Value.h"
#include "core/stats/BatterySample.h"

namespace kestrilo {

struct Stats {
    // Mouse name (its display name) to its readings in the order recorded.
    std::map<std::string, std::vector<BatterySample>> battery;
    // Day key ("yyyy-MM-dd", local) to counter key ("back.left",
    // "forward.paused") to count.
    std::map<std::string, std::map<std::string, std::int64_t>> gestures;

    // {"battery", "gestures"} in that order.
    [[nodiscard]] json::Value toJSON() const;
    // Lenient only about absence: a null document, a missing or null
    // "battery" or "gestures", a null mouse, a null sample and a null day read
    // as nothing. Anything else of the wrong shape fails: the document,
    // "battery", "gestures" and each day must be objects, a mouse's value an
    // array of samples (BatterySample::fromJSON), a day's counts whole numbers.
    [[nodiscard]] static json::Result<Stats> fromJSON(const json::Value& value);

    friend bool operator==(const Stats&, const Stats&) = default;
};

}  // namespace kestrilo
