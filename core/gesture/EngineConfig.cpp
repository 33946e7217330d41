/*
 * Boils the user's settings down to the values gesture handling works from, and looks up the
 * action for a button and a result. The distance in millimetres becomes a threshold, the game list
 * a set, and each button gets the set of shapes that have something to do.
 */
#include "core/gesture/EngineConfig.h"

#include "core/gesture/GestureClassifier.h"
#include "core/gesture/GestureShapes.h"
#include "core/gesture/PauseRules.h"
#include "core/model/AppSettings.h"

namespace kestrilo {

EngineConfig EngineConfig::from(const AppSettings& settings) {
    EngineConfig config;
    config.enabled = settings.enabled;
    config.freezeCursor = settings.freezeCursor;
    config.fireWhileHolding = settings.fireWhileHolding;
    config.threshold = GestureClassifier::thresholdPoints(settings.gestureDistanceMm);
    config.pauseInGames = settings.pauseInGames;
    config.pauseInFullscreen = settings.pauseInFullscreen;
    config.games = PauseRules::gameSet(settings.games);
    config.buttons = settings.buttons;
    for (const auto& [id, button] : settings.buttons) {
        // Indexing creates the entry, so a button without an active shape still gets an empty set.
        std::set<GestureResult>& enabled = config.shapes[id];
        for (GestureResult shape : GestureShapes::all) {
            // A shape that is absent and one set to `none` are treated alike: neither is enabled.
            const auto found = button.shapes.find(std::string(rawValue(shape)));
            if (found != button.shapes.end() && found->second.type != ActionType::none) enabled.insert(shape);
        }
    }
    return config;
}

GestureAction EngineConfig::action(std::string_view button, GestureResult result) const {
    const auto found = buttons.find(std::string(button));
    // An unknown button yields a default-constructed action, not an error.
    if (found == buttons.end()) return {};
    return found->second.action(result);
}

}  // namespace kestrilo
