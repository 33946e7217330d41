#include "core/shell/CommandLine.h"

#include "core/shell/Link.h"

namespace kestrilo {

CommandLine CommandLine::parse(std::vector<std::string> arguments) {
    CommandLine line;
    line.arguments = std::move(arguments);
    const auto& args = line.arguments;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const auto& arg = args[i];
        if (arg == "--background") {
            line.background = true;
        } else if (arg == "--preview-battery-alert") {
            line.previewBatteryAlert = true;
        } else if ((arg == "--update-failed" || arg == "--scenario") && i + 1 < args.size()) {
            (arg == "--update-failed" ? line.updateFailed : line.scenario) = args[++i];
        } else if (Link::parse(arg)) {
            line.urls.push_back(arg);
        } else {
            line.unknown.push_back(arg);
        }
    }
    return line;
}

}  // namespace kestrilo
