#pragma once
// The program's command line: the switches it knows and the addresses
// handed to it, read by the one OptionParser. An option it does not know, or
// --help and --version, end it before it starts (parse's Exit); an operand
// that is not a well-formed address is reported, then ignored.
//
//   Kestrilo [--background] [--preview-battery-alert] [--update-failed VERSION]
//            [--scenario FILE] [ADDRESS...]

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/shell/OptionParser.h"

namespace kestrilo {

struct CommandLine {
    // The program path, then what was understood in one plain form: the
    // switches, each option and its value as two words, the addresses. What
    // the delegate reads its switches from, whichever form they were given in.
    std::vector<std::string> arguments;
    bool background = false;
    bool previewBatteryAlert = false;
    std::optional<std::string> updateFailed;  // the version after "--update-failed"
    std::optional<std::string> scenario;      // the simulated devices to start with
    std::vector<std::string> urls;            // addresses, in the order given
    std::vector<std::string> unknown;         // operands that are no address, malformed ones included

    // `arguments`: all of them, the program path first.
    static std::expected<CommandLine, OptionParser::Exit> parse(const std::vector<std::string>& arguments);
    static const OptionParser& parser();
};

}  // namespace kestrilo
