#pragma once
// The pure half of pausing in front of games and full-screen applications:
// game keys, the listed-game test and the full-screen test over a window
// list. No state; any thread.
//
// A game key is the last path piece of a program path or name, lower-cased,
// without a final ".exe", so that a list entry "C:\Games\Foo\Foo.EXE" from the
// other edition matches a program named "foo" here.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Rect.h"

namespace kestrilo::PauseRules {

// One on-screen window of the system window list.
struct Window {
    std::int32_t ownerPID = 0;
    std::int64_t layer = 0;  // 0 is the normal application layer
    platform::Rect bounds;

    friend bool operator==(const Window&, const Window&) = default;
};

[[nodiscard]] std::string gameKey(std::string_view nameOrPath);

// The keys of every entry; empty keys are left out.
[[nodiscard]] std::set<std::string> gameSet(const std::vector<std::string>& games);

// The executable is tried first, then the name.
[[nodiscard]] bool isGame(const std::optional<std::string>& executable, const std::optional<std::string>& name,
                          const std::set<std::string>& games);

// Whether a layer-0 window of `frontPID` covers some display: position and
// size each within less than a point.
[[nodiscard]] bool isFullscreen(std::int32_t frontPID, const std::vector<Window>& windows,
                                const std::vector<platform::Rect>& displays);

}  // namespace kestrilo::PauseRules
