#pragma once
// The browser's side of the loopback sign-in: reading the one request that
// brings the code back, and the small pages and HTTP replies the browser
// gets in answer.

#include <string>
#include <string_view>
#include <variant>

namespace kestrilo::LoopbackCallback {

struct Code {
    std::string value;
    friend bool operator==(const Code&, const Code&) = default;
};
struct Failed {
    std::string reason;
    friend bool operator==(const Failed&, const Failed&) = default;
};
struct NotFound {
    friend bool operator==(const NotFound&, const NotFound&) = default;
};
// What one request to the listener carried.
using Request = std::variant<Code, Failed, NotFound>;

// From the request's text (its first line counts): a GET of the callback
// path with a "code", or with "result" or "error", else not ours.
[[nodiscard]] Request parse(std::string_view request);

// The page for an outcome, a complete HTML document.
[[nodiscard]] std::string page(const Request& request);

// The whole HTTP reply: status line, type, length, no caching, closing.
[[nodiscard]] std::string response(int status, std::string_view html);

}  // namespace kestrilo::LoopbackCallback
