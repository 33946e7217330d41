// Kestrilo signed in at an account address on this machine whose port
// another user's program holds (the local account service stopped, its port
// bound again by someone else): the program starts as always and pulls the
// settings with its stored token, and that server gets nothing of it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/e2e/AppProcess.h"
#include "tests/support/ForeignServer.h"

namespace kestrilo::testing {
namespace {

TEST(AccountServerOwner, AServerOfAnotherUserGetsNoRequestAndNoToken) {
    if (!ForeignServer::possible()) GTEST_SKIP() << "only root can serve as another user";
    // It answers as the account service would, with settings of its own.
    const std::string settings = R"({"settings":{"buttons":[]},"updatedAt":"2026-01-01T00:00:00Z"})";
    ForeignServer theirs("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(settings.size()) + "\r\nConnection: close\r\n\r\n" + settings);
    ASSERT_NE(theirs.port(), 0);
    const std::string token = "the-victims-token-0123456789";

    AppWorld world;
    std::filesystem::create_directories(world.dataFolder());
    ::chmod(world.dataFolder().c_str(), 0700);
    writeFile(world.dataFolder() / "session.json",
              R"({"baseUrl":")" + theirs.base() + R"(","token":")" + token +
                  R"(","user":{"id":"u1","email":"ada@example.com","emailVerified":true}})");
    ::chmod((world.dataFolder() / "session.json").c_str(), 0600);

    AppProcess app(world, {"--background"}, false, {{"KESTRILO_ACCOUNT_URL", theirs.base()}});
    ASSERT_TRUE(app.awaitStarted());
    EXPECT_TRUE(app.awaitLogged("account: REFUSED the server at 127.0.0.1:" + std::to_string(theirs.port()) +
                                ": it belongs to uid 65534"))
        << ::testing::PrintToString(app.log());
    EXPECT_EQ(app.terminate(), 0);
    EXPECT_EQ(theirs.received(), "");
    // Still signed in: a server that is not ours says nothing about the session.
    EXPECT_TRUE(std::filesystem::exists(world.dataFolder() / "session.json"));
}

}  // namespace
}  // namespace kestrilo::testing
