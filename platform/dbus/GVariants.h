#pragma once
// Small helpers for building GLib variants; for the .cpp files of the bus
// backends only (it brings in GIO).

#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrilo::platform::dbus {

// A byte array ("ay") holding a copy of `size` bytes at `data`.
inline GVariant* bytesVariant(const std::uint8_t* data, std::size_t size) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, size, 1);
}

// A string ("s") of `text`. The bus carries UTF-8 alone, and GLib gives no
// variant at all for other bytes; a text that holds a name from outside (a
// path in an error's description, a device's or a window's name) need not be
// UTF-8, so each invalid byte becomes U+FFFD.
inline GVariant* stringVariant(std::string_view text) {
    return g_variant_new_take_string(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
}

}  // namespace kestrilo::platform::dbus
