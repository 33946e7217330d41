/*
 * Decides whether the frontmost program is a listed game or fills a display. List entries and
 * running programs both go through `gameKey`, so `isGame` compares like with like; it expects a
 * set built by `gameSet`.
 */
#include "core/gesture/PauseRules.h"

#include <cmath>

#include "core/text/Text.h"

namespace kestrilo::PauseRules {

std::string gameKey(std::string_view nameOrPath) {
    const std::string_view trimmed = text::trimmed(nameOrPath, text::Whitespace::WhitespaceAndLineEnds);
    const auto pieces = text::split(trimmed, "/\\", text::EmptyPieces::Drop);
    // Text made only of separators has no pieces, so "/" stays its own key.
    std::string key = text::lowercased(pieces.empty() ? trimmed : pieces.back());
    // Lower-cased first, so "GAME.EXE" loses its extension too.
    constexpr std::string_view exe = ".exe";
    if (key.ends_with(exe)) key.resize(key.size() - exe.size());
    return key;
}

std::set<std::string> gameSet(const std::vector<std::string>& games) {
    std::set<std::string> keys;
    for (const std::string& game : games) {
        std::string key = gameKey(game);
        // An entry such as ".exe" shrinks to an empty key, which would otherwise match a program
        // whose own key is empty.
        if (!key.empty()) keys.insert(std::move(key));
    }
    return keys;
}

bool isGame(const std::optional<std::string>& executable, const std::optional<std::string>& name,
            const std::set<std::string>& games) {
    if (executable && games.contains(gameKey(*executable))) return true;
    return name && games.contains(gameKey(*name));
}

namespace {
// Both sides are standardized first, since equal areas can be described with opposite signs of
// width or height.
bool covers(const platform::Rect& window, const platform::Rect& display) {
    const platform::Rect a = window.standardized();
    const platform::Rect b = display.standardized();
    return std::abs(a.x - b.x) < 1 && std::abs(a.y - b.y) < 1 && std::abs(a.width - b.width) < 1 &&
           std::abs(a.height - b.height) < 1;
}
}  // namespace

bool isFullscreen(std::int32_t frontPID, const std::vector<Window>& windows,
                  const std::vector<platform::Rect>& displays) {
    for (const Window& window : windows) {
        if (window.ownerPID != frontPID || window.layer != 0) continue;
        // Displays are compared one at a time, so a window spanning two of them matches neither.
        for (const platform::Rect& display : displays)
            if (covers(window.bounds, display)) return true;
    }
    return false;
}

}  // namespace kestrilo::PauseRules
