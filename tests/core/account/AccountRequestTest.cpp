/*
 * Checks both ends of an account action: the page's JSON message parsed into a typed
 * AccountRequest, and the AccountResult encoded as the answer to the page. The action word, such
 * as "rename", names the request and appears again in the result.
 */
#include "core/account/AccountRequest.h"

#include <gtest/gtest.h>

#include "core/account/AccountResult.h"
#include "core/json/Parser.h"
#include "core/json/Writer.h"

namespace kestrilo {
namespace {

TEST(AccountRequest, ParsesThePagesFiveAccountActions) {
    using R = AccountRequest;
    // The email and the code lose surrounding spaces, tabs and line ends, while a name keeps its
    // spaces. An empty text is accepted, but a missing or wrongly typed one refuses the request,
    // as does a type outside the five. Extra members are ignored.
    const std::pair<const char*, std::optional<AccountRequest>> cases[] = {
        {R"({"type":"emailStart","email":"  a@b.c\n"})", R(R::EmailStart{"a@b.c"})},
        {R"({"type":"emailVerify","email":"\ta@b.c ","code":" 123456\r\n"})", R(R::EmailVerify{"a@b.c", "123456"})},
        {R"({"type":"emailVerify","email":"","code":""})", R(R::EmailVerify{"", ""})},
        {R"({"type":"rename","name":"  Ann  "})", R(R::Rename{"  Ann  "})},
        {R"({"type":"unlinkGoogle","extra":1})", R(R::UnlinkGoogle{})},
        {R"({"type":"deleteAccount"})", R(R::DeleteAccount{})},
        {R"({"type":"rename","name":7})", std::nullopt},
        {R"({"type":"emailVerify","email":"a@b.c"})", std::nullopt},
        {R"({"type":"emailStart"})", std::nullopt},
        {R"({"type":"signOut"})", std::nullopt},
        {R"({"type":"syncNow"})", std::nullopt},
        {R"({"type":5})", std::nullopt},
        {R"({})", std::nullopt},
        {R"([])", std::nullopt},
    };
    // Every text in the table is valid JSON, so the parse result can be dereferenced; a refusal
    // comes from AccountRequest.
    for (const auto& [text, expected] : cases) EXPECT_EQ(AccountRequest::parse(*json::parse(text)), expected) << text;

    EXPECT_EQ(AccountRequest(AccountRequest::UnlinkGoogle{}).action(), "unlinkGoogle");
    EXPECT_EQ(AccountRequest(AccountRequest::EmailVerify{}).action(), "emailVerify");
    EXPECT_TRUE(AccountRequest(AccountRequest::DeleteAccount{}).signedIn());
    EXPECT_TRUE(AccountRequest(AccountRequest::Rename{}).signedIn());
    EXPECT_FALSE(AccountRequest(AccountRequest::EmailStart{}).signedIn());
}

TEST(AccountResult, EncodesForThePage) {
    // The output is compared as text, so the order of the members is part of what is checked.
    auto text = [](const AccountResult& r) { return json::write(r.toJSON(), json::Layout::Compact).value(); };
    EXPECT_EQ(text(AccountResult::success("rename")), R"({"type":"accountResult","action":"rename","ok":true,"error":null})");
    // retryAfter appears only when the error carries a time, as this 429 does with 30. Success, by
    // contrast, writes its error as null.
    EXPECT_EQ(text(AccountResult::failure("emailStart", AccountError::api(429, std::nullopt, 30))),
              R"({"type":"accountResult","action":"emailStart","ok":false,"error":"http_429","retryAfter":30})");
    EXPECT_EQ(text(AccountResult::failure("emailVerify", AccountError::api(400, "invalid_code"))),
              R"({"type":"accountResult","action":"emailVerify","ok":false,"error":"invalid_code"})");
    EXPECT_EQ(AccountResult::failure("x", AccountError::expired()).error, "expired");
    EXPECT_EQ(AccountResult::failure("x", AccountError::conflicts()).error, "conflict");
    // The failure's own text, "cancelled", does not reach the page, which gets the general word
    // "error".
    EXPECT_EQ(AccountResult::failure("x", AccountFailure::other("cancelled")).error, "error");
}

}  // namespace
}  // namespace kestrilo
