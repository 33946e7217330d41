/*
 * Checks the account's records against JSON: which members each one needs, which it can do
 * without, and that a record written and read back equals the first. Inputs are literal texts
 * turned into trees by a helper, and whole records are compared with ==. The last test covers the
 * code words and retry times of AccountError.
 */
#include <gtest/gtest.h>

#include "core/account/AccountError.h"
#include "core/account/AccountSession.h"
#include "core/account/AccountUser.h"
#include "core/account/RemoteComputer.h"
#include "core/json/Parser.h"
#include "core/json/Writer.h"

namespace kestrilo {
namespace {

AccountUser userOf(std::string id, std::string email) {
    AccountUser user;
    user.id = std::move(id);
    user.email = std::move(email);
    return user;
}

// Text that doesn't parse fails the test but still returns a default value, so the caller never
// dereferences an empty result.
json::Value tree(const char* text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(json::Value());
}

TEST(AccountUser, ReadsTolerantlyBeyondItsTwoRequiredTexts) {
    struct Case {
        const char* json;
        std::optional<AccountUser> expected;
    };
    // An optional member of the wrong type reads as missing, not as an error: name 7, "yes" for a
    // flag and an empty google object all leave the defaults. A required text gets no such
    // leniency, so id 5 refuses the whole user.
    const Case cases[] = {
        {R"({"id":"u1","email":"a@b.c"})", userOf("u1", "a@b.c")},
        {R"({"id":"u1","email":"a@b.c","name":7,"emailVerified":"yes","google":{},"createdAt":null,"extra":1})",
         userOf("u1", "a@b.c")},
        {R"({"id":"u1","email":"a@b.c","name":"Ann","emailVerified":true,"google":{"email":"g@x.y"},"createdAt":"2025-01-01T00:00:00Z"})",
         AccountUser{"u1", "a@b.c", "Ann", true, AccountUser::GoogleLink{"g@x.y"}, "2025-01-01T00:00:00Z"}},
        {R"({"id":"u1"})", std::nullopt},
        {R"({"id":5,"email":"a@b.c"})", std::nullopt},
        {R"(["u1","a@b.c"])", std::nullopt},
    };
    for (const Case& c : cases) {
        auto user = AccountUser::fromJSON(tree(c.json));
        // Must be an ASSERT: it guarantees that the expected value exists before the next line
        // dereferences it.
        ASSERT_EQ(user.has_value(), c.expected.has_value()) << c.json;
        if (user) EXPECT_EQ(*user, *c.expected) << c.json;
    }
}

TEST(AccountUser, WritesOptionalMembersOnlyWhenPresentAndReadsBackTheSame) {
    // The verified flag is written even when false; the name, the Google link and the creation
    // time are left out when unset.
    EXPECT_EQ(json::write(userOf("u1", "a@b.c").toJSON(), json::Layout::Compact).value(),
              R"({"id":"u1","email":"a@b.c","emailVerified":false})");
    AccountUser full{"u1", "a@b.c", "Ann", true, AccountUser::GoogleLink{"g@x.y"}, "t"};
    EXPECT_EQ(AccountUser::fromJSON(full.toJSON()).value(), full);
}

TEST(AccountSession, NeedsAllThreeMembersAndAReadableUser) {
    EXPECT_TRUE(AccountSession::fromJSON(tree(R"({"baseUrl":"http://h","token":"t","user":{"id":"u","email":"e"}})")));
    // The user lacks its email, so it can't be read, and that refuses the whole session.
    EXPECT_FALSE(AccountSession::fromJSON(tree(R"({"baseUrl":"http://h","token":"t","user":{"id":"u"}})")));
    EXPECT_FALSE(AccountSession::fromJSON(tree(R"({"baseUrl":"http://h","user":{"id":"u","email":"e"}})")));
    AccountSession session{"http://h", "t", userOf("u", "e")};
    EXPECT_EQ(AccountSession::fromJSON(session.toJSON()).value(), session);
}

TEST(RemoteComputer, TakesAnyStatisticsButNeedsEveryText) {
    // Statistics pass as an array just as well as an object. The second text is refused for its
    // missing updatedAt.
    EXPECT_TRUE(RemoteComputer::fromJSON(tree(R"({"id":"a","platform":"mac","name":"n","updatedAt":"t","stats":[]})")));
    EXPECT_FALSE(RemoteComputer::fromJSON(tree(R"({"id":"a","platform":"mac","name":"n","stats":{}})")));
}

TEST(AccountError, CodeWordsAndRetryTimes) {
    // Without a word from the service, the code is made from the status, 503 giving "http_503". A
    // word that is given wins over the status.
    EXPECT_EQ(AccountError::api(503).code(), "http_503");
    EXPECT_EQ(AccountError::api(400, "invalid_code").code(), "invalid_code");
    EXPECT_EQ(AccountError::api(429, std::nullopt, 30).retryAfter(), 30);
    EXPECT_EQ(AccountError::expired().code(), "expired");
    EXPECT_EQ(AccountError::expired().retryAfter(), std::nullopt);
    EXPECT_EQ(AccountError::offline().code(), "offline");
    EXPECT_EQ(AccountError::badResponse().code(), "bad_response");
    EXPECT_EQ(AccountError::conflicts().code(), "conflict");
    EXPECT_NE(AccountError::api(429, std::nullopt, 30), AccountError::api(429, std::nullopt, 31));
}

}  // namespace
}  // namespace kestrilo
