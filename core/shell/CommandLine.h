#pragma once
// The program's command line: the switches it knows, the addresses handed to
// it, and what it does not understand (reported, then ignored).
//
//   Kestrilo [--background] [--preview-battery-alert] [--update-failed VERSION]
//            [--scenario FILE] [ADDRESS...]

#include <optional>
#include <string>
#include <vector>

namespace kestrilo {

struct CommandLine {
    std::vector<std::string> arguments;  // all of them, the program path first
    bool background = false;
    bool previewBatteryAlert = false;
    std::optional<std::string> updateFailed;  // the version after "--update-failed"
    std::optional<std::string> scenario;      // the simulated devices to start with
    std::vector<std::string> urls;            // addresses, in the order given
    std::vector<std::string> unknown;         // arguments nobody reads, malformed addresses included

    static CommandLine parse(std::vector<std::string> arguments);
};

}  // namespace kestrilo
