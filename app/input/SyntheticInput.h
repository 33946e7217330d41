#pragma once
// The mark of input that this program synthesized: 0x4B435031 ("KCP1") in the
// event-source user-data field. Every event the action runner posts carries
// it, and the program's own event tap lets marked events through untouched,
// so a posted back or forward click is never taken for a gesture button.

#include <cstdint>

#include "platform/InputEvent.h"

namespace kestrilo::SyntheticInput {

inline constexpr std::int64_t marker = 0x4B435031;

inline void mark(platform::InputEvent& event) {
    event.setField(platform::EventField::eventSourceUserData, marker);
}

[[nodiscard]] inline bool isMarked(const platform::InputEvent& event) {
    return event.field(platform::EventField::eventSourceUserData) == marker;
}

}  // namespace kestrilo::SyntheticInput
