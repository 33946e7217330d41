#pragma once

#include <cstdint>

namespace kestrilo::platform {

// A source of synthesized events (InputEvents::createEventSource). Events
// made from it carry its state id and its user data (EventField 45 and 42).
struct EventSource {
    enum class State : std::int32_t {
        privateState = -1,
        combinedSession = 0,
        hidSystem = 1,
    };

    State state = State::privateState;
    std::int64_t userData = 0;
};

}  // namespace kestrilo::platform
