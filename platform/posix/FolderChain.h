#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestrilo::platform {

// Whether anyone but this user (and root) could rename, replace or write in
// a folder or in one of the folders above it. Where one of them can, the
// path stops naming what the program put there: another user may move ours
// away and put theirs in its place between the moment a file is checked and
// the moment it is used. Links are judged as they stand, never followed.
struct FolderChain {
    // Why `folder` or an existing folder above it, up to and including `top`
    // (the whole way up to "/" when `folder` does not lie in `top`), is not
    // safe: one that is a link, not a folder, owned by another user than this
    // one or root, or writable by the group or others, named with the
    // reason ("/home/a, above /home/a/.cache/x, is writable by other users
    // (mode 0775)"). Folders that do not exist yet are passed over; a `top`
    // above `folder` is taken as it resolves, so that a home folder reached
    // through a link counts as the folder it leads to. Nothing when every
    // folder is sound.
    [[nodiscard]] static std::optional<std::string> problem(const std::filesystem::path& folder,
                                                            const std::filesystem::path& top);
};

}  // namespace kestrilo::platform
