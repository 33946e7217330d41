#pragma once

#include <filesystem>

namespace kestrilo::platform {

// The user's home folder: $HOME when it is an absolute path, else the home
// of this process's user in the password database; empty when neither gives
// one. Never a shared folder in its place.
[[nodiscard]] std::filesystem::path userHome();

}  // namespace kestrilo::platform
