#pragma once
// A freedesktop desktop entry (the autostart file of the login item), parsed
// so that a rewrite keeps what a user put into it by hand: comments, groups,
// keys of other programs and translations stay exactly as they were. Read and
// written through GLib's key-file parser, which the desktops themselves use.
//
// A value type; copies are independent. Any thread, one thread per object.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrilo {

class DesktopEntry {
public:
    static constexpr std::string_view mainGroup = "Desktop Entry";

    // An entry without groups or keys.
    DesktopEntry();
    ~DesktopEntry();
    DesktopEntry(const DesktopEntry& other);
    DesktopEntry& operator=(const DesktopEntry& other);
    DesktopEntry(DesktopEntry&&) noexcept;
    DesktopEntry& operator=(DesktopEntry&&) noexcept;

    // Nothing when `text` is not a key file or has no "Desktop Entry" group.
    [[nodiscard]] static std::optional<DesktopEntry> parse(std::string_view text);

    // The entry as a file's content.
    [[nodiscard]] std::string text() const;

    // True when the entry has no key in any group.
    [[nodiscard]] bool empty() const;

    // A string value of the main group, unescaped; nothing when absent.
    [[nodiscard]] std::optional<std::string> value(std::string_view key) const;
    // Sets a string value of the main group (escaped as the format wants),
    // creating the group when needed.
    void setValue(std::string_view key, std::string_view value);

    // The "Exec" value's first argument, unquoted; nothing when there is no
    // "Exec" or it holds no argument.
    [[nodiscard]] std::optional<std::string> program() const;
    // A copy of "Exec" with only its first argument replaced by `program`
    // (quoted when it needs to be); every other argument keeps its text.
    // Nothing when there is no first argument to replace.
    [[nodiscard]] std::optional<DesktopEntry> withProgram(std::string_view program) const;

    // One argument as the "Exec" key wants it: in double quotes with `"`,
    // `` ` ``, `$` and `\` escaped when it holds a reserved character or is
    // empty, and with every `%` doubled.
    [[nodiscard]] static std::string quoteArgument(std::string_view argument);
    // An "Exec" value of these arguments, each quoted as needed.
    [[nodiscard]] static std::string commandLine(const std::vector<std::string>& arguments);

private:
    struct KeyFile;
    std::unique_ptr<KeyFile> file_;
};

}  // namespace kestrilo
