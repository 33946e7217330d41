/*
 * Builds the addresses that account requests go to. base takes the environment's address or falls
 * back on defaultBase; url and startURL then put a request path on whichever base the caller hands
 * them and never look at the environment themselves.
 */
#include "core/account/AccountEndpoints.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#ifndef KESTRILO_ACCOUNT_DEFAULT_BASE
#error "the build names the account service's built-in address"
#endif

namespace kestrilo::AccountEndpoints {

URL defaultBase() {
    // Parsed once, on the first call; C++ makes this initialisation thread-safe, and each caller
    // gets its own copy.
    static const URL parsed = [] {
        auto url = URL::parse(KESTRILO_ACCOUNT_DEFAULT_BASE);
        return url && url->hasScheme() ? *url : *URL::parse("https://account.kestrilo.invalid");
    }();
    return parsed;
}

URL base() {
    // getenv needs a terminated string, which a string_view does not promise, hence the
    // std::string. A variable set to nothing counts as unset.
    const char* value = std::getenv(std::string(overrideVariable).c_str());
    if (value && *value) {
        if (auto url = URL::parse(value); url && url->hasScheme()) return *url;
    }
    return defaultBase();
}

URL url(const URL& base, std::string_view path) {
    auto reference = URL::parse(path);
    if (!reference) return base;  // the paths are constants; never reached with them
    return reference->resolved(base);
}

URL startURL(const URL& base, std::string_view challenge, std::uint16_t port, const std::optional<std::string>& link) {
    URL start = url(base, googleStart);
    std::vector<std::pair<std::string, std::string>> items{
        {"client", std::string(clientValue)},
        {"port", std::to_string(port)},
        {"challenge", std::string(challenge)},
    };
    if (link) items.emplace_back("link", *link);
    start.setQuery(URL::queryText(items));
    return start;
}

}  // namespace kestrilo::AccountEndpoints
