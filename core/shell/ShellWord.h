#pragma once
// Text for /bin/sh that the program hands to the user to paste (the line that
// answers an alert through the control socket): a word that the shell reads
// back exactly as it was, whatever it holds.

#include <string>
#include <string_view>

namespace kestrilo::ShellWord {

// `word` as it is when it holds only letters, digits and "_@%+=:,./-" (and is
// not empty); else in single quotes, each "'" in it written as '\''. Nothing
// in it is expanded: not "$(...)", "`...`", "$name", a glob or a blank.
[[nodiscard]] std::string quoted(std::string_view word);

}  // namespace kestrilo::ShellWord
