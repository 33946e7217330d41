/*
 * Puts a given program path into a shipped desktop entry, refusing an entry without keys.
 */
#include "core/shell/ApplicationEntry.h"

namespace kestrilo::ApplicationEntry {

std::optional<DesktopEntry> forExecutable(const DesktopEntry& shipped, std::string_view executable) {
    if (shipped.empty()) return std::nullopt;
    return shipped.withProgram(executable);
}

}  // namespace kestrilo::ApplicationEntry
