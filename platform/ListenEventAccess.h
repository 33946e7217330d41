#pragma once
// The user's answer to the question whether this program may listen to input
// devices (Input Monitoring): needed to open a Bluetooth mouse.

#include <string_view>

namespace kestrilo::platform {

enum class ListenEventAccess { granted, denied, unknown };

// "granted", "denied", "not asked yet".
constexpr std::string_view describe(ListenEventAccess access) {
    switch (access) {
        case ListenEventAccess::granted: return "granted";
        case ListenEventAccess::denied: return "denied";
        case ListenEventAccess::unknown: return "not asked yet";
    }
    return "not asked yet";
}

}  // namespace kestrilo::platform
