#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrilo::platform {

// One running application as the workspace knows it.
struct RunningApplication {
    std::int32_t pid = 0;
    std::optional<std::string> executablePath;
    std::optional<std::string> localizedName;
    std::optional<std::string> bundleIdentifier;

    bool operator==(const RunningApplication&) const = default;
};

}  // namespace kestrilo::platform
