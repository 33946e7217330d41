#pragma once
// What is remembered of each mouse model seen on this computer, kept in
// AppSettings::knownMice under the model name.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/Value.h"
#include "core/model/MouseState.h"

namespace kestrilo {

struct MouseInfo;

struct KnownMouse {
    std::string model = "other";       // "superlight", "mx-master" or "other"
    std::vector<std::string> buttons;  // gesture buttons offered, in fixed order
    std::int64_t lastSeen = 0;         // ms since 1970-01-01 UTC of the last write
    std::optional<std::int64_t> battery;
    std::optional<MouseState> state;

    // The shortest time between two writes of one model's record.
    static constexpr std::int64_t saveInterval = 600000;

    using Map = std::map<std::string, KnownMouse>;

    // The record of `mouse` as seen at `at`.
    static KnownMouse of(const MouseInfo& mouse, std::int64_t at);

    // The map to store after a sighting, or nothing when nothing is to be
    // saved: at most once per saveInterval per model, and only when the mouse
    // came online again or its record changed. A lastSeen later than `now`
    // (a clock set back, a record from a computer whose clock runs ahead)
    // counts as elapsed rather than freezing the record.
    static std::optional<Map> seen(const MouseInfo& mouse, bool cameOnline, const Map& known, std::int64_t now);

    // The union of two maps (local first): per key, the record seen last
    // gives model, buttons, lastSeen and battery; the later state wins apart.
    static Map merged(const Map& a, const Map& b);

    // All five keys; battery and state null when absent.
    [[nodiscard]] json::Value toJSON() const;
    static json::Result<KnownMouse> fromJSON(const json::Value& v);

    friend bool operator==(const KnownMouse&, const KnownMouse&) = default;
};

}  // namespace kestrilo
