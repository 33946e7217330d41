#pragma once
// A status item's image as the panel is to show it. Panel hosts draw a
// StatusNotifierItem's pixmap as it is, never recoloured, so a template
// image (only its alpha counts) is drawn here so that it reads on any panel.

#include <cstdint>

#include "platform/Image.h"

namespace kestrilo::platform::dbus {

struct PanelImage {
    // The tile behind the glyph: the application icon's blue, which stands at
    // least 3:1 against a light (0xF4) and a dark (0x2B) panel alike, with
    // the glyph on it white. Drawn whatever colour scheme the desktop states:
    // the scheme tells how application windows look, not the panel, which
    // may be light under a dark scheme and dark under a light one.
    static constexpr std::uint8_t tile[3] = {0x2F, 0x6D, 0xF6};

    // A template image becomes its glyph in white on a rounded tile of
    // `tile` filling the image; any other image stays as it is.
    static Image of(const Image& image, bool isTemplate);
};

}  // namespace kestrilo::platform::dbus
