#pragma once
// An address handed to the program ("kestrilo://open"), read as far as the
// program looks into it: its scheme and its host. Anything but printable
// ASCII without spaces is refused, as is a scheme that is not
// letter (letter | digit | "+" | "-" | ".")* before the ":".

#include <optional>
#include <string>
#include <string_view>

namespace kestrilo {

struct Link {
    std::string text;                 // as given
    std::string scheme;               // lower-cased
    std::optional<std::string> host;  // lower-cased; absent without "//"

    static constexpr std::size_t maxLength = 8192;

    static std::optional<Link> parse(std::string_view text);
    // Whether `text` is meant as an address at all (a scheme and a colon),
    // so that a malformed one can be told from another kind of argument.
    static bool looksLikeAddress(std::string_view text);
};

}  // namespace kestrilo
