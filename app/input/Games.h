#pragma once
// Game discovery for the settings page: the search of GameCatalog run off the
// main thread, with 64 x 64 PNG icons added on the main loop, and the record
// of a game the user picked. No state of its own.
//
// `workspace` gives the file icons and must outlive a scan in progress.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/shell/GameInfo.h"
#include "platform/Image.h"
#include "platform/Workspace.h"
#include "platform/runtime/RunLoop.h"

namespace kestrilo::Games {

using Completion = std::move_only_function<void(std::vector<GameInfo>)>;

inline constexpr int iconSize = 64;

// Searches the default roots of the user's home folder on a background queue
// of user-initiated priority, then on `mainLoop` adds each listed game's icon
// and calls `completion` once with the list (possibly empty). Returns at once.
void scan(platform::Workspace& workspace, std::map<std::string, std::string> gamePaths, Completion completion,
          std::shared_ptr<platform::RunLoop> mainLoop = platform::RunLoop::main());

// The file's icon drawn into a 64 x 64 RGBA bitmap, as
// "data:image/png;base64,..."; nothing when no icon or no PNG can be made.
[[nodiscard]] std::optional<std::string> icon(platform::Workspace& workspace, const std::string& path);

// The record of a program, desktop entry or bundle the user chose: its
// executable name as the pause rules meet it (GameCatalog::executableName),
// display name, path and icon; never one of the known games.
[[nodiscard]] GameInfo picked(platform::Workspace& workspace, const std::filesystem::path& location);

// The image scaled to fill a 64 x 64 bitmap, pixels copied rather than
// blended; nothing for an image without pixels or with too few of them.
[[nodiscard]] std::optional<platform::Image> drawnAtIconSize(const platform::Image& image);

}  // namespace kestrilo::Games
