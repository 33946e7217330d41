#pragma once

#include <expected>
#include <filesystem>

#include "platform/Error.h"

namespace kestrilo::platform {

// The per-user folder of the parts that cross processes: the running
// instances' registry, the notification sockets and the launch lock.
// "$XDG_RUNTIME_DIR/kestrilo" when XDG_RUNTIME_DIR is an absolute path, else
// "kestrilo-runtime" in the user's own cache folder ($XDG_CACHE_HOME when it
// is an absolute path, else ~/.cache), never a fixed name in a folder that
// other users can write to, where another user could make it first. Created
// with mode 0700 when missing (a missing cache folder as well), and in every
// case checked without following a link: a folder, owned by this user, mode
// 0700, in a folder of this user's or root's that neither the group nor
// others may write to. Anything else (a link, a file, another user's folder,
// one that others may enter, one in a folder another user owns) is refused,
// as another user could otherwise read, plant or move away what lies in it.
struct RuntimeFolder {
    static std::expected<std::filesystem::path, Error> prepare();
    // The same for a given folder path.
    static std::expected<std::filesystem::path, Error> prepare(const std::filesystem::path& folder);
    static std::filesystem::path location();
};

}  // namespace kestrilo::platform
