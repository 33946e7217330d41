/*
 * Cuts a text into arguments in one pass over its code points, with one argument in the making and
 * two flags that say whether it has begun and whether quoting is on.
 */
#include "app/input/Arguments.h"

#include "core/text/Text.h"
#include "core/text/Utf8.h"

namespace kestrilo::Arguments {

std::vector<std::string> split(std::optional<std::string_view> text) {
    std::vector<std::string> arguments;
    if (!text) return arguments;
    std::string current;
    bool started = false;
    bool quoting = false;
    text::forEachCodePoint(*text, [&](char32_t cp, std::string_view bytes) {
        if (cp == U'"') {
            quoting = !quoting;
            started = true;
        } else if (!quoting && text::isWhitespaceOrLineEnd(cp)) {
            // Tests the flag, not the length, so that a "" b keeps its empty middle argument.
            if (started) arguments.push_back(std::move(current));
            current.clear();
            started = false;
        } else {
            current.append(bytes);
            started = true;
        }
    });
    if (started) arguments.push_back(std::move(current));
    return arguments;
}

}  // namespace kestrilo::Arguments
