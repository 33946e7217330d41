#pragma once
// The command line of every program of the project, read one way:
//
//   --name VALUE, --name=VALUE   an option that takes a value
//   --name                       a switch (--name=VALUE is refused)
//   -x, -x VALUE                 the same under the option's letter, where it has one
//   --                           ends the options: what follows is operands only
//   -                            an operand (standard input, to a program that reads it)
//   anything else                an operand; options and operands mix freely
//
// Each program has --help and -h (the usage on standard output, status 0)
// and --version (its name and the project's version, status 0). An option
// that is not the program's, a switch given a value, or an option whose
// value is missing is named on standard error with the usage, status 2. A
// word that begins with "-" is never taken as a value ("--key --app" lacks
// the key), unless given as --name=VALUE. A value given twice: the last
// counts. What the program does with its operands it checks itself, and
// says through usageError (status 2); a failure of its work is said
// through failure (status 1).
//
// Pure but for the three printing members; any thread.

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrilo {

class OptionParser {
public:
    static constexpr int usageStatus = 2;    // the command line is wrong
    static constexpr int failureStatus = 1;  // the work failed

    struct Option {
        std::string name;       // "socket" for --socket
        std::string value;      // what the usage calls its value ("PATH"); empty for a switch
        std::string help;       // one line
        char letter = '\0';     // 'k' for -k, where it has one
    };

    // What a command line asks for: the options given and the operands.
    struct Parsed {
        std::map<std::string, std::string, std::less<>> options;  // by name; a switch's value is empty
        std::vector<std::string> operands;                        // in order

        [[nodiscard]] bool has(std::string_view name) const { return options.contains(name); }
        [[nodiscard]] std::optional<std::string> value(std::string_view name) const;
    };

    // The end of the program that a command line asks for instead: what
    // goes to each stream, and the exit status.
    struct Exit {
        int status = 0;
        std::string out;
        std::string err;
        friend bool operator==(const Exit&, const Exit&) = default;
    };

    // `program`: the name it goes by in messages; `synopsis`: a line per
    // form of the command line, after the program's name ("[--port N] DIR");
    // `details`: what follows the synopsis in the usage (may be empty).
    OptionParser(std::string program, std::vector<std::string> synopsis, std::vector<Option> options,
                 std::string details = {});

    // `arguments` without the program's own path.
    [[nodiscard]] std::expected<Parsed, Exit> parse(std::span<const std::string> arguments) const;
    // The same over main()'s arguments; an Exit's text is printed and its
    // status is the error.
    [[nodiscard]] std::expected<Parsed, int> parse(int argc, const char* const* argv) const;

    // Prints an Exit's text on its streams; returns its status, or
    // failureStatus when its output could not be written (said on the errors).
    static int finish(const Exit& exit);

    [[nodiscard]] std::string usage() const;
    // "<program> <version>\n".
    [[nodiscard]] std::string versionLine() const;
    // "<program>: <message>" and the usage on standard error; returns usageStatus.
    int usageError(std::string_view message) const;
    // "<program>: <message>" on standard error; returns failureStatus.
    int failure(std::string_view message) const;

    // The project's version, that of the build.
    static std::string_view version();

private:
    [[nodiscard]] Exit refused(std::string_view message) const;
    [[nodiscard]] const Option* find(std::string_view name) const;
    [[nodiscard]] const Option* find(char letter) const;

    std::string program_;
    std::vector<std::string> synopsis_;
    std::vector<Option> options_;
    std::string details_;
};

}  // namespace kestrilo
