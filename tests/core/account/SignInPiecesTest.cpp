/*
 * Checks the pieces of the browser sign-in that need no network: the PKCE verifier and challenge,
 * the parsing of the request that comes back to the loopback address, and the pages and raw HTTP
 * replies sent in return. The parser yields a code, a failure with its word, or not found, and the
 * page is chosen from that same value.
 */
#include <gtest/gtest.h>

#include "core/account/LoopbackCallback.h"
#include "core/account/Pkce.h"

namespace kestrilo {
namespace {

using LoopbackCallback::Code;
using LoopbackCallback::Failed;
using LoopbackCallback::NotFound;

TEST(Pkce, MatchesTheStandardsExample) {
    // The 32 bytes are 256 bits, which at six bits a character and without padding make 43
    // characters. The challenge is then the SHA-256 of that verifier text, not of the bytes, in
    // the same encoding.
    const unsigned char bytes[] = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,  125, 216, 173, 187, 186,
                                   22,  212, 37,  77,  105, 214, 191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
    std::string verifier = Pkce::verifier(bytes);
    EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    EXPECT_EQ(Pkce::challenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, VerifiersAreFreshAndOfTheUrlSafeAlphabet) {
    auto first = Pkce::makeVerifier();
    auto second = Pkce::makeVerifier();
    // Making a verifier can fail, so both results are checked before they are dereferenced.
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    // Both texts have 43 characters because a SHA-256 digest is 32 bytes long, just like the
    // verifier's random bytes.
    for (const std::string& text : {*first, Pkce::challenge(*first)}) {
        EXPECT_EQ(text.size(), 43u);
        EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << text;
    }
    // Bytes chosen to reach the two characters that differ from plain base64. The bits 111110
    // 111111 1111, filled up with two zeros, are 62, 63 and 60, so "-", "_" and "8", with no "="
    // after them.
    const unsigned char ones[] = {0xfb, 0xff};
    EXPECT_EQ(Pkce::base64url(ones), "-_8");
}

TEST(LoopbackCallback, ParsesOnlyAGetOfTheCallbackPath) {
    // An empty code counts as none. The failure word is then taken from "result" before "error",
    // and is "no code" when neither is there. Values are percent-decoded, and the first of two
    // codes wins. The method is case-sensitive, the path must match without a trailing slash, and
    // both must stand on the first line, though several spaces may separate them.
    const std::pair<std::string, LoopbackCallback::Request> cases[] = {
        {"GET /auth/callback?code=abc123 HTTP/1.1\r\nHost: x\r\n\r\n", Code{"abc123"}},
        {"GET /auth/callback?code=&error=denied HTTP/1.1\r\n", Failed{"denied"}},
        {"GET /auth/callback?result=in_use&error=whatever HTTP/1.1\r\n", Failed{"in_use"}},
        {"GET /auth/callback?error=expired&code= HTTP/1.1\r\n", Failed{"expired"}},
        {"GET /auth/callback HTTP/1.1\r\n", Failed{"no code"}},
        {"GET /auth/callback?code=a%20b&code=later HTTP/1.1\n", Code{"a b"}},
        {"GET   /auth/callback?code=x   HTTP/1.1\xE2\x80\xA8rest", Code{"x"}},
        {"POST /auth/callback?code=abc HTTP/1.1\r\n", NotFound{}},
        {"GET /favicon.ico HTTP/1.1\r\n", NotFound{}},
        {"GET /auth/callback/?code=abc HTTP/1.1\r\n", NotFound{}},
        {"", NotFound{}},
        {"GET\r\n/auth/callback?code=x", NotFound{}},
        {"get /auth/callback?code=x HTTP/1.1\r\n", NotFound{}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(LoopbackCallback::parse(text), expected) << text;
}

TEST(LoopbackCallback, PagesAndReplies) {
    struct Case {
        LoopbackCallback::Request request;
        std::string title;
        std::string heading;
        bool success;
    };
    // Three failure words have pages of their own. Any other, such as "no code", shares the
    // general page with a request that was not found.
    const Case cases[] = {
        {Code{"c"}, "Signed in &middot; Kestrilo", "You're signed in", true},
        {Failed{"denied"}, "Sign-in cancelled &middot; Kestrilo", "Sign-in cancelled", false},
        {Failed{"expired"}, "Sign-in expired &middot; Kestrilo", "This sign-in expired", false},
        {Failed{"in_use"}, "Google account in use &middot; Kestrilo", "Google account already in use", false},
        {Failed{"no code"}, "Sign-in didn't work &middot; Kestrilo", "Sign-in didn't work", false},
        {NotFound{}, "Sign-in didn't work &middot; Kestrilo", "Sign-in didn't work", false},
    };
    for (const Case& c : cases) {
        std::string html = LoopbackCallback::page(c.request);
        EXPECT_TRUE(html.starts_with("<!DOCTYPE html>")) << c.title;
        EXPECT_NE(html.find("<title>" + c.title + "</title>"), std::string::npos) << c.title;
        EXPECT_NE(html.find("<h1>" + c.heading + "</h1>"), std::string::npos) << c.title;
        EXPECT_NE(html.find("<a class=\"open\" href=\"kestrilo://signed-in\">Open Kestrilo</a>"), std::string::npos);
        EXPECT_NE(html.find("You can close this tab."), std::string::npos);
        // Comparing with the flag checks both directions: the automatic jump to the app and the
        // badge must be there on success and absent otherwise. The link to open the app by hand is
        // on every page.
        EXPECT_EQ(html.find("http-equiv=\"refresh\" content=\"1;url=kestrilo://signed-in\"") != std::string::npos,
                  c.success)
            << c.title;
        EXPECT_EQ(html.find("class=\"badge\"") != std::string::npos, c.success) << c.title;
    }
    // The reason "Not Found" comes from the status and not from the body, whose "Not found" is
    // spelt differently and counts 9 bytes.
    EXPECT_EQ(LoopbackCallback::response(404, "Not found"),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 9\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\nNot found");
    EXPECT_TRUE(LoopbackCallback::response(200, "é").starts_with("HTTP/1.1 200 OK\r\n"));
    // The length is in bytes, not characters: "é" takes two in UTF-8.
    EXPECT_NE(LoopbackCallback::response(200, "é").find("Content-Length: 2\r\n"), std::string::npos);
    EXPECT_TRUE(LoopbackCallback::response(500, "").starts_with("HTTP/1.1 500 Bad Request\r\n"));
}

}  // namespace
}  // namespace kestrilo
