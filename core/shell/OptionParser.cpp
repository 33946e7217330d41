/*
 * Turns a program's arguments into options and operands, or into an Exit that says what to print
 * and with which status. The span form of parse has no side effects; the argc form wraps it and
 * hands an Exit to finish, which does the printing. Wrong command lines go through refused, both
 * those parse detects and those a program reports through usageError, so they look alike. The
 * option table filled by the constructor drives both the parsing and the usage text.
 */
#include "core/shell/OptionParser.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kestrilo {
namespace {

const OptionParser::Option helpOption{"help", "", "print this and exit", 'h'};
const OptionParser::Option versionOption{"version", "", "print the version and exit"};

// Where the value of an option that takes one would have to come from the
// next word, that word is one only when it is not itself an option.
bool canBeValue(std::string_view word) { return word == "-" || !word.starts_with('-'); }

}  // namespace

// A switch that was given yields an empty string, so only the absence of a value means that the
// option was not there.
std::optional<std::string> OptionParser::Parsed::value(std::string_view name) const {
    auto found = options.find(name);
    return found == options.end() ? std::nullopt : std::optional<std::string>(found->second);
}

OptionParser::OptionParser(std::string program, std::vector<std::string> synopsis, std::vector<Option> options,
                           std::string details)
    : program_(std::move(program)), synopsis_(std::move(synopsis)), options_(std::move(options)),
      details_(std::move(details)) {
    // The shared options come last in the usage, and since find returns the first match, a
    // program's own option with the letter h is found before help.
    options_.push_back(helpOption);
    options_.push_back(versionOption);
}

std::string_view OptionParser::version() { return KESTRILO_VERSION; }

const OptionParser::Option* OptionParser::find(std::string_view name) const {
    for (const auto& option : options_)
        if (option.name == name) return &option;
    return nullptr;
}

const OptionParser::Option* OptionParser::find(char letter) const {
    // The test for '\0' keeps options without a letter from matching.
    for (const auto& option : options_)
        if (option.letter != '\0' && option.letter == letter) return &option;
    return nullptr;
}

std::string OptionParser::usage() const {
    std::string text;
    // Later synopsis lines start with six spaces, the width of "usage:", so the forms line up.
    for (std::size_t i = 0; i < synopsis_.size(); ++i)
        text += fmt::format("{} {} {}\n", i == 0 ? "usage:" : "      ", program_, synopsis_[i]);
    if (!details_.empty()) text += details_ + (details_.ends_with('\n') ? "" : "\n");
    text += "options:\n";
    for (const auto& option : options_) {
        std::string form = "--" + option.name + (option.value.empty() ? "" : " " + option.value);
        if (option.letter != '\0') form += fmt::format(", -{}", option.letter);
        // The width of 25 is a minimum: a longer form is not cut but pushes its help text to the
        // right.
        text += fmt::format("  {:<25} {}\n", form, option.help);
    }
    return text;
}

std::string OptionParser::versionLine() const { return fmt::format("{} {}\n", program_, version()); }

OptionParser::Exit OptionParser::refused(std::string_view message) const {
    return Exit{usageStatus, "", fmt::format("{}: {}\n{}", program_, message, usage())};
}

std::expected<OptionParser::Parsed, OptionParser::Exit> OptionParser::parse(
    std::span<const std::string> arguments) const {
    Parsed parsed;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        // This test precedes the option branch, which would otherwise look up an option with an
        // empty name. For "a -- -x" the operands are "a" and "-x".
        if (word == "--") {
            parsed.operands.insert(parsed.operands.end(), arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                   arguments.end());
            break;
        }
        if (word == "-" || !word.starts_with('-')) {
            parsed.operands.push_back(word);
            continue;
        }
        const Option* option = nullptr;
        std::optional<std::string> attached;  // the value after "="
        std::string shown;                    // the option as the message names it
        if (word.starts_with("--")) {
            const auto equals = word.find('=');
            // Only the first "=" splits the word: "--name=a=b" has the value "a=b". Without one,
            // find returns npos and substr takes the whole word.
            shown = word.substr(0, equals);
            option = find(std::string_view(shown).substr(2));
            // "--name=" attaches an empty value, which counts as given and does not fall through
            // to the next word.
            if (equals != std::string::npos) attached = word.substr(equals + 1);
        } else {
            shown = word;
            // Letters cannot be combined or carry a value: "-xy" and "-x=1" leave the option null
            // and are refused.
            if (word.size() == 2) option = find(word[1]);
        }
        if (!option) return std::unexpected(refused(fmt::format("unknown option {}", shown)));
        if (option->value.empty()) {
            if (attached) return std::unexpected(refused(fmt::format("option {} takes no value", shown)));
            // Parsing ends here, so words further on go unchecked: "--help --bogus" prints the
            // usage, "--bogus --help" is refused. Comparing the option's name covers -h as well.
            if (option->name == helpOption.name) return std::unexpected(Exit{0, usage(), ""});
            if (option->name == versionOption.name) return std::unexpected(Exit{0, versionLine(), ""});
            parsed.options[option->name] = "";
            continue;
        }
        if (!attached) {
            if (i + 1 >= arguments.size() || !canBeValue(arguments[i + 1]))
                return std::unexpected(refused(fmt::format("option {} needs a value ({})", shown, option->value)));
            // Advancing i consumes the value, so the loop does not read it again as an operand.
            attached = arguments[++i];
        }
        // The key is the option's name even when its letter was used, so both spellings share one
        // entry and the later one overwrites it.
        parsed.options[option->name] = std::move(*attached);
    }
    return parsed;
}

std::expected<OptionParser::Parsed, int> OptionParser::parse(int argc, const char* const* argv) const {
    std::vector<std::string> arguments;
    // Starts at 1 to leave out the program's own path.
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    auto parsed = parse(arguments);
    if (parsed) return std::move(*parsed);
    return std::unexpected(finish(parsed.error()));
}

int OptionParser::finish(const Exit& exit) {
    // Help or a version that never reached the reader (a full disk, a closed
    // pipe) is a failure, not the success it would report.
    if (!exit.out.empty() && (std::fputs(exit.out.c_str(), stdout) < 0 || std::fflush(stdout) != 0)) {
        // Saved at once, because the writes to standard error below may change errno.
        const int error = errno;
        std::fputs(exit.err.c_str(), stderr);
        fmt::print(stderr, "cannot write the standard output: {}\n", std::strerror(error));
        return failureStatus;
    }
    std::fputs(exit.err.c_str(), stderr);
    return exit.status;
}

int OptionParser::usageError(std::string_view message) const {
    // A refusal has no text for standard output, so its error text is all there is to print.
    std::fputs(refused(message).err.c_str(), stderr);
    return usageStatus;
}

int OptionParser::failure(std::string_view message) const {
    fmt::print(stderr, "{}: {}\n", program_, message);
    return failureStatus;
}

}  // namespace kestrilo
