// The delegate's account service and update checker, signed in at an
// account address on this machine whose port another user's program holds:
// the pull at the start (with the stored token), the statistics and the
// update check all stay away from it, and each says so in the log with the
// word of its own part.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/account/AccountService.h"
#include "app/update/UpdateService.h"
#include "tests/app/shell/ShellDesk.h"
#include "tests/support/ForeignServer.h"

namespace kestrilo::testing {
namespace {

using namespace std::chrono_literals;

TEST(AnotherUsersServer, NeitherTheAccountNorTheUpdateCheckSendsItAByte) {
    if (!ForeignServer::possible()) GTEST_SKIP() << "only root can serve as another user";
    ForeignServer theirs("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                         "Connection: close\r\n\r\n{}");
    ASSERT_NE(theirs.port(), 0);
    ShellDesk::Options background;
    background.arguments = {"--background"};
    ShellDesk desk(background);
    ScopedEnvironment account("KESTRILO_ACCOUNT_URL", theirs.base());
    const std::string token = "the-victims-token-0123456789";
    writeFile(desk.dataFolder() / "session.json",
              R"({"baseUrl":")" + theirs.base() + R"(","token":")" + token +
                  R"(","user":{"id":"u1","email":"ada@example.com","emailVerified":true}})");
    ::chmod(desk.dataFolder().c_str(), 0700);
    ::chmod((desk.dataFolder() / "session.json").c_str(), 0600);

    const std::string refused =
        ": REFUSED the server at 127.0.0.1:" + std::to_string(theirs.port()) + ": it belongs to uid 65534";
    // The answers come from the transport's own thread, in real time.
    auto turnUntil = [&](auto done) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            desk.settle();
        }
        return done();
    };
    const auto logged = [&](const std::string& line) { return [&desk, line] { return desk.logged(line); }; };
    desk.launch();
    EXPECT_TRUE(turnUntil(logged("account" + refused))) << ::testing::PrintToString(desk.log());
    // The first check of updates, a minute after the start. The refusal is
    // logged on the transport's thread, a moment before the failed check
    // reaches the main loop.
    desk.advance(60s);
    EXPECT_TRUE(turnUntil(logged("update" + refused))) << ::testing::PrintToString(desk.log());
    EXPECT_TRUE(turnUntil([&] { return desk.delegate->updates->state().error == "offline"; }))
        << desk.delegate->updates->state().error.value_or("no error");
    // A server that is not ours says nothing about the session.
    EXPECT_TRUE(desk.delegate->account->state().signedIn);
    desk.quit();

    EXPECT_EQ(theirs.received(), "");
}

}  // namespace
}  // namespace kestrilo::testing
