// The local account service (tools/account-service) as another user of the
// machine meets it: it holds the user's e-mail codes, accounts and synced
// settings, so it answers the user who runs it and nobody else, and keeps
// its folder to that user.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json/Parser.h"
#include "tests/support/AccountServiceProcess.h"
#include "tests/support/ForeignClient.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

using testing::AccountServiceProcess;
using testing::ForeignClient;

// The header lines of the program's requests.
constexpr std::string_view clientHeaders = "Content-Type: application/json\r\nX-Kestrilo-Client: desktop\r\n";

std::string request(const std::string& method, const std::string& path, const std::string& body = "") {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
           std::string(clientHeaders) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

int emailStart(const AccountServiceProcess& service, const std::string& email) {
    return service.request("POST", "/api/account/email/start", R"({"email":")" + email + "\"}",
                           std::string(clientHeaders))
        .status;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> found;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        found.push_back(text.substr(start, end - start));
    return found;
}

mode_t permissions(const std::filesystem::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

TEST(LocalAccountService, AnotherUsersConnectionIsClosedBeforeItIsAnswered) {
    if (!ForeignClient::possible()) GTEST_SKIP() << "only root can connect as another user";
    AccountServiceProcess service;
    ASSERT_EQ(emailStart(service, "owner@example.com"), 200);
    const std::string code = service.lastEmailCode("owner@example.com");
    ASSERT_EQ(code.size(), 6u);

    const std::string attempts[] = {
        "",
        request("GET", "/_control/outbox"),
        request("GET", "/_control/state"),
        request("POST", "/api/account/email/verify", R"({"email":"owner@example.com","code":")" + code + "\"}"),
        request("POST", "/api/account/email/start", R"({"email":"stranger@example.com"})"),
    };
    for (const std::string& attempt : attempts) {
        ForeignClient stranger(service.port(), attempt);
        EXPECT_EQ(stranger.finish(), ForeignClient::closedByPeer) << attempt;
        EXPECT_EQ(stranger.received(), "") << attempt;
    }

    // None of them reached a route: the owner's code is still unused and
    // the only request of the log is the owner's.
    const auto requests = json::parse(service.control("GET", "/_control/requests").body);
    ASSERT_TRUE(requests && requests->asArray());
    ASSERT_EQ(requests->asArray()->size(), 1u);
    EXPECT_EQ(*requests->asArray()->front().find("path"), json::Value("/api/account/email/start"));
    EXPECT_EQ(service.lastEmailCode("stranger@example.com"), "");
    EXPECT_EQ(service.request("POST", "/api/account/email/verify",
                              R"({"email":"owner@example.com","code":")" + code + "\"}", std::string(clientHeaders))
                  .status,
              200);
    std::size_t refusals = 0;
    for (const std::string& line : lines(service.log())) refusals += line.find("REFUSED") != std::string::npos;
    EXPECT_EQ(refusals, 1u) << service.log();
    EXPECT_NE(service.log().find("peer: REFUSED a connection of uid 65534"), std::string::npos) << service.log();
}

// The usual umask for the test's own files and the service it starts.
class UsualUmask {
public:
    UsualUmask() : previous_(::umask(022)) {}
    ~UsualUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

TEST(LocalAccountService, ItsFolderAndEveryFileInItAreTheUsersAlone) {
    const UsualUmask umask;
    testing::TemporaryFolder root;
    const auto folder = root.path() / "service";
    // A folder of an earlier run, made by hand with the usual umask.
    testing::writeFile(folder / "address", "listening on http://127.0.0.1:1\n");
    ASSERT_EQ(permissions(folder), 0755);
    ASSERT_EQ(permissions(folder / "address"), 0644);
    {
        AccountServiceProcess service(folder);
        ASSERT_NE(service.port(), 0);
        // The code goes to the log and the state, the request to the request log.
        ASSERT_EQ(emailStart(service, "owner@example.com"), 200);
        ASSERT_NE(service.log().find("sign-in code"), std::string::npos);
    }

    EXPECT_EQ(permissions(folder), 0700);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
        EXPECT_EQ(permissions(entry.path()), 0600) << entry.path();
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"address", "requests.log", "service.log", "state.json", "stderr.txt"}));
}

}  // namespace
}  // namespace kestrilo
