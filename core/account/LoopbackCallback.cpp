/*
 * Handles the browser's return from the Google sign-in as plain text, with no socket and no state
 * of its own. parse reduces the raw HTTP request to a Code, a Failed or NotFound; page turns that
 * into HTML; response puts the HTTP head before it, with a status the caller chooses. The request
 * only selects among fixed texts and is never copied into the page. Styles and icons are inline,
 * so the page needs no further request to be drawn.
 */
#include "core/account/LoopbackCallback.h"

#include <optional>
#include <vector>

#include "core/account/AccountEndpoints.h"
#include "core/net/URL.h"
#include "core/text/Text.h"

namespace kestrilo::LoopbackCallback {
namespace {

// The first line: up to CR, LF, VT, FF, NEL or the line and paragraph separators.
std::string_view firstLine(std::string_view text) {
    // The result is a view into the argument and lives no longer than it. The scan goes byte by
    // byte, yet cannot cut a UTF-8 character in two: 0xC2 and 0xE2 only ever begin one.
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n' || c == '\v' || c == '\f') return text.substr(0, i);
        if (text.substr(i).starts_with("\xC2\x85") || text.substr(i).starts_with("\xE2\x80\xA8") ||
            text.substr(i).starts_with("\xE2\x80\xA9"))
            return text.substr(0, i);
    }
    return text;
}

// The first item of that name, when its value is not empty.
std::optional<std::string> item(const std::vector<std::pair<std::string, std::string>>& items, std::string_view name) {
    for (const auto& [key, value] : items)
        if (key == name) return value.empty() ? std::nullopt : std::optional<std::string>(value);
    return std::nullopt;
}

// Pointers to string literals, so copies stay valid. page inserts them without escaping, so a text
// holding "&" or "<" must already be written as HTML.
struct Texts {
    const char* title;
    const char* heading;
    const char* message;
};

// Reasons are compared exactly. Any other reason, parse's "no code" among them, and NotFound get
// the general text at the end.
Texts textsFor(const Request& request) {
    if (std::holds_alternative<Code>(request))
        return {"Signed in", "You're signed in",
                "Your gestures and buttons now stay in sync across your computers. Go back to Kestrilo to carry on."};
    if (const Failed* failed = std::get_if<Failed>(&request)) {
        if (failed->reason == "denied")
            return {"Sign-in cancelled", "Sign-in cancelled",
                    "You cancelled signing in with Google. You can try again from Kestrilo."};
        if (failed->reason == "expired")
            return {"Sign-in expired", "This sign-in expired", "It took too long. Start again from Kestrilo."};
        if (failed->reason == "in_use")
            return {"Google account in use", "Google account already in use",
                    "That Google account is linked to a different Kestrilo account. Sign in with that account's email "
                    "instead, or choose another Google account."};
    }
    return {"Sign-in didn't work", "Sign-in didn't work",
            "Something went wrong signing in with Google. Try again from Kestrilo."};
}

// The product icon: a dark rounded tile with a light mouse outline (a
// rounded upright body, a short wheel line at its top) and a blue arc.
constexpr std::string_view iconSVG =
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 64 64'>"
    "<rect width='64' height='64' rx='14' fill='#1f1f22'/>"
    "<rect x='20' y='14' width='20' height='34' rx='10' fill='none' stroke='#f2f2f0' stroke-width='3'/>"
    "<line x1='30' y1='20' x2='30' y2='27' stroke='#f2f2f0' stroke-width='3' stroke-linecap='round'/>"
    "<path d='M46 20 A16 16 0 0 1 46 42' fill='none' stroke='#4c8dff' stroke-width='3' stroke-linecap='round'/>"
    "</svg>";

constexpr std::string_view badgeSVG =
    "<svg class=\"badge\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 22 22\">"
    "<circle cx=\"11\" cy=\"11\" r=\"11\" fill=\"#5bc58b\"/>"
    "<path d=\"M6.5 11.5 L9.5 14.5 L15.5 8\" fill=\"none\" stroke=\"#ffffff\" stroke-width=\"2.2\" "
    "stroke-linecap=\"round\" stroke-linejoin=\"round\"/></svg>";

// The class names are those used by page, inlineIcon and badgeSVG. The badge's border repeats
// main's background, #18181a, so it looks like a gap around the badge; change both together. Its
// content-box overrides the global border-box: the drawing keeps its 22px and the border brings
// the whole to 28px.
constexpr std::string_view style =
    "*{box-sizing:border-box}"
    "html,body{margin:0;height:100%}"
    "body{background:#111112;color:#c4c4c0;font-family:-apple-system,BlinkMacSystemFont,\"Segoe UI\",Roboto,"
    "\"Helvetica Neue\",Arial,sans-serif;-webkit-font-smoothing:antialiased;-moz-osx-font-smoothing:grayscale;"
    "display:flex;align-items:center;justify-content:center;padding:24px}"
    "main{max-width:420px;width:100%;padding:36px 32px;text-align:center;background:#18181a;"
    "border:1px solid #262628;border-radius:14px}"
    ".icon{position:relative;width:56px;height:56px;margin:0 auto 24px}"
    ".tile{width:56px;height:56px;border-radius:13px;display:block}"
    ".badge{position:absolute;right:-6px;bottom:-6px;width:22px;height:22px;border:3px solid #18181a;"
    "border-radius:50%;box-sizing:content-box}"
    "h1{font-size:22px;font-weight:650;line-height:1.3;color:#f2f2f0;margin:0 0 10px}"
    "p{font-size:15px;line-height:1.55;margin:0}"
    ".note{font-size:13px;line-height:1.5;color:#8d8d89;margin-top:28px;padding-top:20px;border-top:1px solid #262628}"
    ".sep{margin:0 8px}"
    "a{color:#8ab4f8;text-decoration:none}"
    "a:hover{text-decoration:underline}"
    "a.open{display:inline-block;margin-top:22px;background:#f2f2f0;color:#111112;font-weight:600;"
    "padding:10px 18px;border-radius:10px;text-decoration:none}"
    "a.open:hover{text-decoration:none}";

// No public site exists for this program; the address is reserved as one that never resolves.
constexpr std::string_view productSite = "https://kestrilo.invalid";
// The visible text of the link to productSite; keep the two in step.
constexpr std::string_view productHost = "kestrilo.invalid";

std::string inlineIcon() {
    std::string svg(iconSVG);
    for (char& c : svg)
        if (c == '\'') c = '"';
    // Index 4 is just past "<svg", so iconSVG must go on beginning with that tag. The class is
    // what gives the drawing its 56px, as it has a viewBox but no size.
    return svg.insert(4, " class=\"tile\"");
}

}  // namespace

Request parse(std::string_view request) {
    // Dropping empty pieces keeps the target at index 1 even after a doubled space. The HTTP
    // version is not looked at: "GET /auth/callback?code=abc" is enough.
    auto pieces = text::split(firstLine(request), " ", text::EmptyPieces::Drop);
    if (pieces.size() < 2 || pieces[0] != "GET") return NotFound{};
    auto target = URL::parse(pieces[1]);
    if (!target || target->path() != AccountEndpoints::callbackPath) return NotFound{};
    auto items = target->queryItems();
    // The order is the precedence: a code wins over any failure. item skips an empty value, so
    // "?code=&error=denied" gives Failed{"denied"}, which page shows as cancelled.
    if (auto code = item(items, "code")) return Code{*code};
    if (auto result = item(items, "result")) return Failed{*result};
    if (auto error = item(items, "error")) return Failed{*error};
    return Failed{"no code"};
}

std::string page(const Request& request) {
    const bool success = std::holds_alternative<Code>(request);
    Texts texts = textsFor(request);
    std::string html;
    html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    html += "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n";
    // After one second the browser opens the program through its own URL scheme. The button
    // further down leads to the same address, and is there on failure too, when nothing opens by
    // itself.
    if (success) html += "<meta http-equiv=\"refresh\" content=\"1;url=kestrilo://signed-in\">\n";
    html += "<meta name=\"color-scheme\" content=\"dark\">\n";
    html += std::string("<title>") + texts.title + " &middot; Kestrilo</title>\n";
    html += "<link rel=\"icon\" href=\"data:image/svg+xml,";
    // In a URL "#" starts the fragment and would cut the drawing off at its first colour, so
    // "#1f1f22" is written "%231f1f22". The attribute is in double quotes, which is why iconSVG
    // uses single ones.
    for (char c : iconSVG) html += c == '#' ? std::string("%23") : std::string(1, c);
    html += "\">\n";
    html += "<style>" + std::string(style) + "</style>\n</head>\n<body>\n<main>\n";
    html += "<div class=\"icon\">" + inlineIcon();
    // Must stay inside the icon's div, since the badge is positioned relative to it.
    if (success) html += badgeSVG;
    html += "</div>\n";
    html += std::string("<h1>") + texts.heading + "</h1>\n";
    html += std::string("<p>") + texts.message + "</p>\n";
    html += "<a class=\"open\" href=\"kestrilo://signed-in\">Open Kestrilo</a>\n";
    html += "<p class=\"note\">You can close this tab.";
    if (success)
        html += "<span class=\"sep\">&middot;</span><a href=\"" + std::string(productSite) + "\">" +
                std::string(productHost) + "</a>";
    html += "</p>\n</main>\n</body>\n</html>\n";
    return html;
}

std::string response(int status, std::string_view html) {
    // Every status other than 200 and 404 gets the phrase "Bad Request".
    const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Bad Request";
    // Content-Length counts the bytes of html alone, which size() gives even for non-ASCII text;
    // the empty line after the headers is not part of it. no-store keeps the browser from showing
    // an old result for a later sign-in.
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                      "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(html.size()) +
                      "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    out += html;
    return out;
}

}  // namespace kestrilo::LoopbackCallback
