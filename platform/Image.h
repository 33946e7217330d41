#pragma once

#include <cstdint>
#include <vector>

namespace kestrilo::platform {

// A bitmap: rows top to bottom, 4 bytes a pixel (R, G, B, A, not premultiplied).
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;

    bool operator==(const Image&) const = default;
};

}  // namespace kestrilo::platform
