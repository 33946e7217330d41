#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Rect.h"

namespace kestrilo::platform {

// One entry of the window list. Entries come from another process and may
// lack any key, as the system's do.
struct WindowInfo {
    std::uint32_t number = 0;
    std::optional<std::int64_t> ownerPID;
    std::optional<std::int64_t> layer;  // 0 is the normal application layer
    std::optional<Rect> bounds;
    std::optional<std::string> ownerName;
    bool onScreen = true;
    bool desktopElement = false;

    bool operator==(const WindowInfo&) const = default;
};

}  // namespace kestrilo::platform
