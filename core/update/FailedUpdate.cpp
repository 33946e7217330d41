/*
 * Picks the failed version out of the command line: the text right after the first matching flag,
 * taken as it is, even if it looks like another flag.
 */
#include "core/update/FailedUpdate.h"

#include <algorithm>

namespace kestrilo {

std::optional<FailedUpdate> FailedUpdate::fromArguments(const std::vector<std::string>& arguments) {
    const auto flag = std::find(arguments.begin(), arguments.end(), argument);
    // The order matters: flag + 1 may be formed only once flag is known not to be the end.
    if (flag == arguments.end() || flag + 1 == arguments.end() || (flag + 1)->empty()) return std::nullopt;
    return FailedUpdate{*(flag + 1)};
}

}  // namespace kestrilo
