// kestrilo-logo: writes the status item's logo as a PNG, drawn by the same
// code as the menu bar's image.
//
//   kestrilo-logo FILE [PIXELS]     (PIXELS across, 18 by default)

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "app/shell/MenuBarLogo.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: kestrilo-logo FILE [PIXELS]\n";
        return 2;
    }
    int pixels = kestrilo::MenuBarLogo::side;
    if (argc == 3) {
        try {
            pixels = std::stoi(argv[2]);
        } catch (...) {
            pixels = 0;
        }
        if (pixels < 1 || pixels > 4096) {
            std::cerr << "kestrilo-logo: PIXELS must be 1 to 4096\n";
            return 2;
        }
    }
    const auto png = kestrilo::MenuBarLogo::png(pixels);
    if (!png) {
        std::cerr << "kestrilo-logo: the image could not be encoded\n";
        return 1;
    }
    std::ofstream out(argv[1], std::ios::binary);
    out.write(png->data(), static_cast<std::streamsize>(png->size()));
    out.close();
    if (!out) {
        std::cerr << "kestrilo-logo: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
