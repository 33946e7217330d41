#pragma once
// The gesture engine's view of the settings, rebuilt from `AppSettings` on
// every change. Nothing else of the settings reaches the engine: the trigger
// mode, the resolution and a button's trigger are not read.

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "core/gesture/GestureClassifier.h"
#include "core/model/GestureResult.h"
#include "core/model/ButtonConfig.h"
#include "core/model/GestureAction.h"

namespace kestrilo {

struct AppSettings;

struct EngineConfig {
    bool enabled = true;
    bool freezeCursor = true;
    bool fireWhileHolding = true;
    double threshold = GestureClassifier::minimumThreshold;  // points
    bool pauseInGames = true;
    bool pauseInFullscreen = true;
    std::set<std::string> games;                            // game keys
    std::map<std::string, ButtonConfig> buttons;            // by button id
    std::map<std::string, std::set<GestureResult>> shapes;  // enabled shapes, by button id

    // A shape is enabled on a button when its member of `shapes` exists and
    // has an action; the five fixed slots never count.
    static EngineConfig from(const AppSettings& settings);

    // The button's action for the result; the empty action for a button
    // without an entry.
    [[nodiscard]] GestureAction action(std::string_view button, GestureResult result) const;

    friend bool operator==(const EngineConfig&, const EngineConfig&) = default;
};

}  // namespace kestrilo
