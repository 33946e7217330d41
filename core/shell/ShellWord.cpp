/*
 * Makes a word safe to paste by testing it against a list of plain characters and quoting it
 * otherwise; an empty word becomes '', which the shell still counts as a word.
 */
#include "core/shell/ShellWord.h"

namespace kestrilo::ShellWord {

std::string quoted(std::string_view word) {
    constexpr std::string_view plain =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
    if (!word.empty() && word.find_first_not_of(plain) == std::string_view::npos) return std::string(word);
    std::string text = "'";
    for (char c : word) {
        // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
        // added, and the quoting reopened: it's becomes 'it'\''s'.
        if (c == '\'')
            text += "'\\''";
        else
            text += c;
    }
    return text + "'";
}

}  // namespace kestrilo::ShellWord
