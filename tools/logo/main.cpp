// kestrilo-logo: writes the status item's logo as a PNG, drawn by the same
// code as the menu bar's image.
//
//   kestrilo-logo FILE [PIXELS]     (PIXELS across, 18 by default)

#include <charconv>
#include <fstream>
#include <string>

#include "app/shell/MenuBarLogo.h"
#include "core/shell/OptionParser.h"

// Arguments are checked and the image is encoded before FILE is opened, because opening it empties
// what was there.
int main(int argc, char** argv) {
    using kestrilo::OptionParser;
    const OptionParser parser("kestrilo-logo", {"FILE [PIXELS]"}, {},
                              "Writes the status item's logo to FILE as a PNG, PIXELS across (18 by default, 1 to 4096).");
    const auto parsed = parser.parse(argc, argv);
    if (!parsed) return parsed.error();
    const auto& operands = parsed->operands;
    if (operands.empty()) return parser.usageError("FILE is missing");
    if (operands.size() > 2) return parser.usageError("unexpected argument " + operands[2]);
    int pixels = kestrilo::MenuBarLogo::side;
    if (operands.size() == 2) {
        const std::string& text = operands[1];
        // from_chars stops at the first character that is no digit, so the end is compared too:
        // "18px" reads as 18 but is refused, as are "", "0" and "4097".
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pixels);
        if (error != std::errc() || end != text.data() + text.size() || pixels < 1 || pixels > 4096)
            return parser.usageError("PIXELS must be 1 to 4096, not " + text);
    }
    const auto png = kestrilo::MenuBarLogo::png(pixels);
    if (!png) return parser.failure("the image could not be encoded");
    const std::string& file = operands[0];
    std::ofstream out(file, std::ios::binary);
    out.write(png->data(), static_cast<std::streamsize>(png->size()));
    // Closing flushes the last bytes, so the test after it catches a late write error as well as a
    // file that never opened.
    out.close();
    if (!out) return parser.failure("cannot write " + file);
    return 0;
}
