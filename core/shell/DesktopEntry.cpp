/*
 * Wraps a GLib key file as a value type and edits the program in its "Exec" value. Text comes in
 * through parse, which keeps comments and translations, and goes out through text; copying an
 * entry takes the same way. program and withProgram both rely on firstArgument, which yields the
 * first argument and the place where it ends, so that the rest of the line can be kept untouched.
 * quoteArgument does the reverse of that reading.
 */
#include "core/shell/DesktopEntry.h"

#include <glib.h>

namespace kestrilo {
namespace {

// Without these flags GLib drops comments, and translations for other locales, when it loads the
// text.
constexpr GKeyFileFlags kKeepEverything = GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);

// The characters after which an argument must be quoted, by the Desktop Entry
// specification.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

struct FirstArgument {
    std::string value;       // unquoted, "%%" as "%"
    std::size_t end = 0;     // where it ends in the Exec text
};

// Works in two passes: first the raw text, either between double quotes or up to the next blank,
// then "%%" reduced to "%". A quote in the middle of an unquoted word is kept as a plain
// character.
std::optional<FirstArgument> firstArgument(std::string_view exec) {
    std::size_t i = exec.find_first_not_of(" \t");
    if (i == std::string_view::npos) return std::nullopt;
    std::string raw;
    if (exec[i] == '"') {
        ++i;
        bool closed = false;
        while (i < exec.size()) {
            char c = exec[i++];
            // Inside quotes a backslash yields the next character as it is, so an escaped quote
            // does not end the argument.
            if (c == '\\' && i < exec.size()) {
                raw += exec[i++];
            } else if (c == '"') {
                closed = true;
                break;
            } else {
                raw += c;
            }
        }
        // Without a closing quote there is no telling where the other arguments begin.
        if (!closed) return std::nullopt;
    } else {
        std::size_t end = exec.find_first_of(" \t", i);
        if (end == std::string_view::npos) end = exec.size();
        raw = std::string(exec.substr(i, end - i));
        i = end;
    }
    FirstArgument first;
    first.end = i;
    for (std::size_t k = 0; k < raw.size(); ++k) {
        first.value += raw[k];
        // Skips the second "%" of a pair: "50%%" becomes "50%", while the single one in "%u"
        // stays.
        if (raw[k] == '%' && k + 1 < raw.size() && raw[k + 1] == '%') ++k;
    }
    return first;
}

}  // namespace

// Owns the GLib handle; it cannot be copied, since two owners would free the same key file twice.
struct DesktopEntry::KeyFile {
    GKeyFile* file = g_key_file_new();
    KeyFile() = default;
    KeyFile(const KeyFile&) = delete;
    KeyFile& operator=(const KeyFile&) = delete;
    ~KeyFile() { g_key_file_free(file); }
};

DesktopEntry::DesktopEntry() : file_(std::make_unique<KeyFile>()) {}
// Defaulted here and not in the header, because unique_ptr's deleter needs KeyFile to be a
// complete type.
DesktopEntry::~DesktopEntry() = default;
// A moved-from entry has no key file left, so it may only be assigned to or destroyed.
DesktopEntry::DesktopEntry(DesktopEntry&&) noexcept = default;
DesktopEntry& DesktopEntry::operator=(DesktopEntry&&) noexcept = default;

DesktopEntry::DesktopEntry(const DesktopEntry& other) : DesktopEntry() {
    // The text form holds everything the parser kept.
    std::string text = other.text();
    g_key_file_load_from_data(file_->file, text.data(), text.size(), kKeepEverything, nullptr);
}

DesktopEntry& DesktopEntry::operator=(const DesktopEntry& other) {
    // The copy is complete before the old key file is freed.
    if (this != &other) *this = DesktopEntry(other);
    return *this;
}

std::optional<DesktopEntry> DesktopEntry::parse(std::string_view text) {
    DesktopEntry entry;
    GError* error = nullptr;
    if (!g_key_file_load_from_data(entry.file_->file, text.data(), text.size(), kKeepEverything, &error)) {
        g_clear_error(&error);
        return std::nullopt;
    }
    // GLib wants zero-terminated strings, which a string_view does not promise, hence the
    // temporary std::string here and below.
    if (!g_key_file_has_group(entry.file_->file, std::string(mainGroup).c_str())) return std::nullopt;
    return entry;
}

std::string DesktopEntry::text() const {
    gsize length = 0;
    gchar* data = g_key_file_to_data(file_->file, &length, nullptr);
    std::string text = data ? std::string(data, length) : std::string();
    g_free(data);
    return text;
}

bool DesktopEntry::empty() const {
    gsize groupCount = 0;
    gchar** groups = g_key_file_get_groups(file_->file, &groupCount);
    bool none = true;
    // Stops at the first group that has a key; a group holding none does not make the entry
    // non-empty.
    for (gsize i = 0; i < groupCount && none; ++i) {
        gsize keyCount = 0;
        gchar** keys = g_key_file_get_keys(file_->file, groups[i], &keyCount, nullptr);
        none = keyCount == 0;
        g_strfreev(keys);
    }
    g_strfreev(groups);
    return none;
}

std::optional<std::string> DesktopEntry::value(std::string_view key) const {
    gchar* value = g_key_file_get_string(file_->file, std::string(mainGroup).c_str(), std::string(key).c_str(), nullptr);
    if (!value) return std::nullopt;
    std::string text = value;
    g_free(value);
    return text;
}

void DesktopEntry::setValue(std::string_view key, std::string_view value) {
    g_key_file_set_string(file_->file, std::string(mainGroup).c_str(), std::string(key).c_str(),
                          std::string(value).c_str());
}

std::optional<std::string> DesktopEntry::program() const {
    auto exec = value("Exec");
    if (!exec) return std::nullopt;
    auto first = firstArgument(*exec);
    if (!first) return std::nullopt;
    return first->value;
}

std::optional<DesktopEntry> DesktopEntry::withProgram(std::string_view program) const {
    auto exec = value("Exec");
    if (!exec) return std::nullopt;
    auto first = firstArgument(*exec);
    if (!first) return std::nullopt;
    DesktopEntry changed(*this);
    // `end` lies just behind the first argument or its closing quote, so the rest keeps its
    // leading blank: "kestrilo %u" has its end at 8, and " %u" is put behind the new program.
    changed.setValue("Exec", quoteArgument(program) + exec->substr(first->end));
    return changed;
}

std::string DesktopEntry::quoteArgument(std::string_view argument) {
    std::string percentDoubled;
    for (char c : argument) {
        percentDoubled += c;
        if (c == '%') percentDoubled += '%';
    }
    // The test looks at the original argument, and "%" is not in the reserved set: "50%" comes
    // back as "50%%" without quotes.
    if (!argument.empty() && argument.find_first_of(kReserved) == std::string_view::npos) return percentDoubled;
    std::string quoted = "\"";
    for (char c : percentDoubled) {
        // These four keep a meaning inside double quotes: a$b becomes "a\$b". This is the "Exec"
        // level only; the key-file level escapes the backslash once more in setValue, and value
        // undoes that.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string DesktopEntry::commandLine(const std::vector<std::string>& arguments) {
    std::string line;
    for (const auto& argument : arguments) {
        if (!line.empty()) line += ' ';
        line += quoteArgument(argument);
    }
    return line;
}

}  // namespace kestrilo
