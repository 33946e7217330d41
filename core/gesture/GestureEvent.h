#pragma once
// One report of the gesture engine, as the settings page shows it live.
//
// What each phase carries:
//   "down"        a hold began: no motion, progress 0, no result, no title
//   "move"        totals so far, the tracker's progress and leaning
//   "up"          with a result: it fired, titled with the button's action;
//                 without one: the hold was abandoned, progress 0
//   "passthrough" the press went to the system while paused; the title names
//                 the frontmost application when it is known

#include <optional>
#include <string>
#include <string_view>

#include "core/model/GestureResult.h"
#include "core/json/Value.h"

namespace kestrilo {

struct GestureEvent {
    struct Phase {
        static constexpr std::string_view down = "down";
        static constexpr std::string_view move = "move";
        static constexpr std::string_view up = "up";
        static constexpr std::string_view passthrough = "passthrough";
    };

    std::string button;  // "back", "forward", "gesture" or "modeShift"
    std::string phase;
    double dx = 0;
    double dy = 0;
    double progress = 0;
    std::optional<GestureResult> result;
    std::optional<std::string> title;

    // The page's "gesture" message: "type", then the seven fields; "result"
    // and "title" are null when absent. A non-finite number stays in the tree,
    // so writing it fails and the event is dropped rather than sent as "nan".
    [[nodiscard]] json::Value toJSON() const;

    friend bool operator==(const GestureEvent&, const GestureEvent&) = default;
};

}  // namespace kestrilo
