/*
 * Checks that HTTPResponse stores header names in lower case, whether they come from a map or from
 * a list of lines, and that equality compares the names in that form.
 */
#include "core/net/HTTPResponse.h"

#include <gtest/gtest.h>

namespace kestrilo {
namespace {

TEST(HTTPResponse, HeaderNamesAreLowerCasedAndOneOfTwoSpellingsSurvives) {
    HTTPResponse reply(429, std::map<std::string, std::string>{{"Retry-After", "30"}, {"X-A", "1"}, {"x-a", "2"}}, "");
    EXPECT_EQ(reply.headers.size(), 2u);
    EXPECT_EQ(*reply.header("retry-after"), "30");
    // The map form does not settle which spelling wins, so either value passes.
    ASSERT_TRUE(reply.header("x-a"));
    EXPECT_TRUE(*reply.header("x-a") == "1" || *reply.header("x-a") == "2");

    // From header lines in their order, the first of a repeated name is kept.
    HTTPResponse lines(200, std::vector<std::pair<std::string, std::string>>{{"Set-Cookie", "a"}, {"set-cookie", "b"}},
                       "body");
    EXPECT_EQ(lines.headers, (std::map<std::string, std::string>{{"set-cookie", "a"}}));
    EXPECT_EQ(lines, HTTPResponse(200, std::map<std::string, std::string>{{"SET-COOKIE", "a"}}, "body"));
}

}  // namespace
}  // namespace kestrilo
