#pragma once
// Small helpers for building GLib variants; for the .cpp files of the bus
// backends only (it brings in GIO).

#include <gio/gio.h>

#include <cstddef>
#include <cstdint>

namespace kestrilo::platform::dbus {

// A byte array ("ay") holding a copy of `size` bytes at `data`.
inline GVariant* bytesVariant(const std::uint8_t* data, std::size_t size) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, size, 1);
}

}  // namespace kestrilo::platform::dbus
