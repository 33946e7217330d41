#pragma once
// The freedesktop Trash of a home folder: an item moves into "files" under a
// free name, with a ".trashinfo" of the same name in "info" that records its
// original path and the moment of deletion, so that a file manager can put
// it back. Only within one file system (the Trash of the home folder).
//
// Any thread; nothing is kept between calls.

#include <expected>
#include <filesystem>

#include "platform/Error.h"

namespace kestrilo::platform::Trash {

// Moves `item` (anything, a link as the link) into the Trash at `trashRoot`
// and gives where it landed. On failure the item is where it was and no
// ".trashinfo" is left.
[[nodiscard]] std::expected<std::filesystem::path, Error> moveToTrash(const std::filesystem::path& item,
                                                                      const std::filesystem::path& trashRoot);

// Moves a trashed item back to `original` and removes its ".trashinfo".
[[nodiscard]] std::expected<void, Error> putBack(const std::filesystem::path& trashed,
                                                 const std::filesystem::path& original);

// The ".trashinfo" that belongs to a trashed item.
[[nodiscard]] std::filesystem::path infoFileOf(const std::filesystem::path& trashed);

}  // namespace kestrilo::platform::Trash
