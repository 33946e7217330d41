#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kestrilo::platform {

// What the posted key events of the program mean on X11: the X key symbol of
// each virtual key code a key combination can name, of each media key, and of
// the modifier flags. Key codes are the program's virtual key codes (those of
// the key-name table); X key codes come from the server's current mapping.
namespace X11KeySymbols {

// Nothing for a code no key name uses.
std::optional<std::uint32_t> forKeyCode(std::uint16_t virtualKey);
// The XF86 symbol of a media key number (0 volume up, 1 volume down, 7 mute,
// 16 play/pause, 17 next, 18 previous).
std::optional<std::uint32_t> forMediaKey(std::int64_t mediaKey);
// The modifier keys of the flags (control, option, shift, command; other bits
// press nothing), in the order they are pressed: Control, Alt, Shift, Super.
// They are released in the opposite order.
std::vector<std::uint32_t> forModifiers(std::uint64_t flags);

}  // namespace X11KeySymbols

}  // namespace kestrilo::platform
