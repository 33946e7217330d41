#pragma once
// A status item's image as the panel is to show it. Panel hosts draw a
// StatusNotifierItem's pixmap as it is, never recoloured, so a template
// image (only its alpha counts) is coloured here for the panel behind it.

#include <cstdint>
#include <optional>

#include "platform/Image.h"

namespace kestrilo::platform::dbus {

struct PanelImage {
    // The tint of a template image on a panel known to be dark or light.
    static constexpr std::uint8_t onDarkPanel = 0xF2;
    static constexpr std::uint8_t onLightPanel = 0x1E;
    // The tile behind the glyph where the panel's shade is not known: the
    // application icon's blue, which stands at least 3:1 against a light
    // (0xF4) and a dark (0x2B) panel alike; the glyph on it is white.
    static constexpr std::uint8_t tile[3] = {0x2F, 0x6D, 0xF6};

    // `darkPanel`: what the desktop says of the panel, nothing when it does
    // not say. A template image becomes its glyph in the tint for a known
    // panel, or white on a rounded tile of `tile` filling the image for an
    // unknown one; any other image stays as it is.
    static Image of(const Image& image, bool isTemplate, std::optional<bool> darkPanel);
};

}  // namespace kestrilo::platform::dbus
