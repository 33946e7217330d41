#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/EventField.h"
#include "platform/InputEventType.h"
#include "platform/Point.h"

namespace kestrilo::platform {

// One input event as taps see it and as the program posts it: a plain value.
struct InputEvent {
    // The payload of a system-defined event (media keys and the like).
    struct SystemDefined {
        std::int16_t subtype = 0;
        std::int64_t data1 = 0;
        std::int64_t data2 = 0;
        std::int64_t windowNumber = 0;
        bool operator==(const SystemDefined&) const = default;
    };

    InputEventType type = InputEventType::null;
    Point location;
    std::uint64_t flags = 0;
    std::uint64_t timestamp = 0;  // nanoseconds of uptime
    std::optional<SystemDefined> systemDefined;

    InputEvent() = default;
    explicit InputEvent(InputEventType t) : type(t) {}

    // An absent field reads as 0, as the system's events do.
    std::int64_t field(EventField f) const {
        for (const auto& [key, value] : fields_) {
            if (key == f) return value;
        }
        return 0;
    }
    void setField(EventField f, std::int64_t value) {
        for (auto& [key, v] : fields_) {
            if (key == f) {
                v = value;
                return;
            }
        }
        fields_.emplace_back(f, value);
    }
    // The fields that were set, in the order they were first set.
    const std::vector<std::pair<EventField, std::int64_t>>& fields() const { return fields_; }

    bool operator==(const InputEvent& other) const {
        if (type != other.type || location != other.location || flags != other.flags ||
            systemDefined != other.systemDefined || fields_.size() != other.fields_.size())
            return false;
        for (const auto& [key, value] : fields_) {
            if (other.field(key) != value) return false;
        }
        return true;  // time stamps are not compared
    }

private:
    std::vector<std::pair<EventField, std::int64_t>> fields_;
};

}  // namespace kestrilo::platform
