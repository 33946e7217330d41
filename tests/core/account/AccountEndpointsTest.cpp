/*
 * Pins how the account service's addresses are made: where the base comes from, how a path is put
 * on it, and what the sign-in start address carries. The first test goes through the
 * KESTRILO_ACCOUNT_URL variable; the other two pass a base in and so don't depend on the
 * environment.
 */
#include "core/account/AccountEndpoints.h"

#include <gtest/gtest.h>

#include "tests/support/ScopedEnvironment.h"

namespace kestrilo {
namespace {

TEST(AccountEndpoints, TheOverrideCountsOnlyWhenItIsAnAddressWithAScheme) {
    const std::string builtIn = AccountEndpoints::defaultBase().text();
    EXPECT_TRUE(builtIn.starts_with("https://")) << builtIn;
    // Names under .invalid are reserved and never resolve, so the built-in base can't reach a real
    // server.
    EXPECT_NE(builtIn.find(".invalid"), std::string::npos) << builtIn;

    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"http://127.0.0.1:8123", "http://127.0.0.1:8123"},
        {"http://127.0.0.1:8123/prefix?x=1", "http://127.0.0.1:8123/prefix?x=1"},
        {std::nullopt, builtIn},
        {"", builtIn},
        {"not an address", builtIn},
        {"/just/a/path", builtIn},
        {"http://bad port:x/", builtIn},
    };
    for (const auto& [value, expected] : cases) {
        // nullopt stands for an unset variable and "" for one that is set but empty; both must
        // fall back.
        testing::ScopedEnvironment environment("KESTRILO_ACCOUNT_URL", value);
        EXPECT_EQ(AccountEndpoints::base().text(), expected) << value.value_or("(unset)");
    }
}

TEST(AccountEndpoints, PathsReplaceTheBasesPathAndQuery) {
    auto base = *URL::parse("https://svc.example:8443/prefix/deeper?token=x#frag");
    EXPECT_EQ(AccountEndpoints::url(base, AccountEndpoints::settings).text(), "https://svc.example:8443/api/settings");
    EXPECT_EQ(AccountEndpoints::url(base, std::string(AccountEndpoints::stats) + "/abc-1").text(),
              "https://svc.example:8443/api/stats/abc-1");
}

TEST(AccountEndpoints, TheStartAddressCarriesExactlyItsItems) {
    auto base = *URL::parse("http://127.0.0.1:9000/some/path?old=1");
    auto plain = AccountEndpoints::startURL(base, "challenge-text", 50123, std::nullopt);
    EXPECT_EQ(plain.path(), "/api/account/google/start");
    EXPECT_EQ(plain.queryItems(), (std::vector<std::pair<std::string, std::string>>{
                                      {"client", "desktop"}, {"port", "50123"}, {"challenge", "challenge-text"}}));
    // The link item comes fourth, after the three fixed ones. Its "&" and "=" must be escaped:
    // unescaped, "t&i=ck et" would split in two and make five items.
    auto linking = AccountEndpoints::startURL(base, "c", 1, std::string("t&i=ck et"));
    ASSERT_EQ(linking.queryItems().size(), 4u);
    EXPECT_EQ(linking.queryItems()[3], (std::pair<std::string, std::string>{"link", "t&i=ck et"}));
}

}  // namespace
}  // namespace kestrilo
