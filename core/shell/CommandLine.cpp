#include "core/shell/CommandLine.h"

#include <span>

#include "core/shell/Link.h"

namespace kestrilo {

const OptionParser& CommandLine::parser() {
    // Built on the first call and then shared, so the returned reference stays valid until the
    // program exits.
    static const OptionParser parser(
        "Kestrilo", {"[--background] [--preview-battery-alert] [--update-failed VERSION] [--scenario FILE] [ADDRESS...]"},
        {{"background", "", "start without opening the settings window"},
         {"preview-battery-alert", "", "show a sample low-battery alert"},
         {"update-failed", "VERSION", "an update to VERSION failed: not tried again until the next start"},
         {"scenario", "FILE", "the virtual mice of the simulated desktop (by default the bundle's sim/devices.json)"}},
        "Gestures and button remapping for Logitech mice. A kestrilo:// ADDRESS (kestrilo://open) is opened\n"
        "once it has started; with a copy already running on the data folder, that copy gets it.");
    return parser;
}

std::expected<CommandLine, OptionParser::Exit> CommandLine::parse(const std::vector<std::string>& arguments) {
    CommandLine line;
    line.arguments.push_back(arguments.empty() ? std::string("Kestrilo") : arguments.front());
    // subspan(1) needs at least one element, so an empty list is handled apart and parsed as no
    // arguments.
    const auto given = arguments.empty() ? std::span<const std::string>() : std::span(arguments).subspan(1);
    auto parsed = parser().parse(given);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    line.background = parsed->has("background");
    line.previewBatteryAlert = parsed->has("preview-battery-alert");
    line.updateFailed = parsed->value("update-failed");
    line.scenario = parsed->value("scenario");
    if (line.background) line.arguments.emplace_back("--background");
    if (line.previewBatteryAlert) line.arguments.emplace_back("--preview-battery-alert");
    // These names must match the ones declared in parser().
    for (const char* option : {"update-failed", "scenario"}) {
        if (auto value = parsed->value(option)) {
            line.arguments.push_back(std::string("--") + option);
            line.arguments.push_back(*value);
        }
    }
    for (auto& operand : parsed->operands) {
        if (Link::parse(operand)) {
            // Copied first, because the next line moves the operand away.
            line.arguments.push_back(operand);
            line.urls.push_back(std::move(operand));
        } else {
            line.unknown.push_back(std::move(operand));
        }
    }
    return line;
}

}  // namespace kestrilo
