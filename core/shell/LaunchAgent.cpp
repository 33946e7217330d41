/*
 * Builds and adjusts the autostart entry in memory, leaving it to the caller to store the result.
 */
#include "core/shell/LaunchAgent.h"

namespace kestrilo::LaunchAgent {

DesktopEntry entry(std::string_view executable) {
    DesktopEntry entry;
    entry.setValue("Type", "Application");
    entry.setValue("Name", "Kestrilo");
    entry.setValue("Exec", DesktopEntry::commandLine({std::string(executable), std::string(backgroundArgument)}));
    return entry;
}

std::optional<DesktopEntry> repointed(const DesktopEntry& entry, std::string_view executable) {
    if (entry.empty()) return std::nullopt;
    auto program = entry.program();
    // A caller needs to write the entry back only when a value comes out.
    if (!program || *program == executable) return std::nullopt;
    return entry.withProgram(executable);
}

}  // namespace kestrilo::LaunchAgent
