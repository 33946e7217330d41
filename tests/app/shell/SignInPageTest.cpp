// "Sign in with Google" and "Link Google" as the whole application runs
// them, with stand-ins for xdg-open and the browser that note how they were
// started: the start address (the sign-in listener's port, the challenge,
// the link ticket) reaches the browser through a page of ours, never on a
// command line that every user of the machine can read.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/net/URL.h"
#include "platform/posix/XdgOpen.h"
#include "tests/app/shell/PageClient.h"
#include "tests/app/shell/ShellDesk.h"
#include "tests/support/AccountServiceProcess.h"

namespace kestrilo::testing {
namespace {

std::vector<std::string> linesOf(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(path).value_or(""));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class SignInPage : public ::testing::Test {
protected:
    // Runs `work` on a thread of its own while this one turns the main loop.
    template <class Work>
    auto meanwhile(Work work) {
        auto done = std::async(std::launch::async, std::move(work));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline) {
            desk.settle();
            std::this_thread::yield();
        }
        return done.get();
    }

    void SetUp() override {
        // Each notes its arguments and its command line as /proc shows it;
        // xdg-open hands them on to the browser, which notes the mode of a
        // file it was given and follows where the page (or an address given
        // as such) leads, as a browser would: to the account service and
        // back to the sign-in's listener.
        const auto note = [&](const std::string& name) {
            return "{ printf '" + name + "'; printf ' [%s]' \"$@\"; printf '\\n'; } >> '" + (log / "arguments").string() +
                   "'\ntr '\\0' ' ' < /proc/$$/cmdline >> '" + (log / "command-lines").string() + "'\necho >> '" +
                   (log / "command-lines").string() + "'\n";
        };
        std::filesystem::create_directories(bin);
        std::filesystem::create_directories(log);
        writeFile(bin / "xdg-open", "#!/bin/sh\n" + note("xdg-open") + "exec '" + (bin / "browser").string() + "' \"$@\"\n");
        writeFile(bin / "browser",
                  "#!/bin/sh\n" + note("browser") + "address=\"$1\"\nif [ -f \"$1\" ]; then\n" +
                      "  stat -c %a \"$1\" >> '" + (log / "modes").string() + "'\n" +
                      "  address=$(sed -n 's/.*url=\\([^\"]*\\)\".*/\\1/p' \"$1\" | sed 's/&amp;/\\&/g')\nfi\n" +
                      "printf '%s\\n' \"$address\" >> '" + (log / "followed").string() + "'\n" +
                      "exec /usr/bin/curl -s -L -o /dev/null \"$address\"\n");
        for (const auto& program : {bin / "xdg-open", bin / "browser"})
            std::filesystem::permissions(program, std::filesystem::perms(0755));

        ASSERT_EQ(service.control("POST", "/_control/google", R"({"email":"dan@example.com"})").status, 204);
        desk.launch();
        desk.onMain([&] { desk.delegate->showSettings(); });
        ASSERT_FALSE(desk.presented.empty());
        page = meanwhile([address = desk.presented.back()] {
            auto client = std::make_unique<PageClient>(address);
            client->connect();
            return client;
        });
    }

    // The host's answer to the account action `action`.
    std::string resultOf(const std::string& action) {
        for (int i = 0; i < 60; ++i) {
            auto message = meanwhile([&] { return page->receive(); });
            if (!message) return "";
            if (message->find(R"("type":"accountResult")") != std::string::npos &&
                message->find("\"" + action + "\"") != std::string::npos)
                return *message;
        }
        return "";
    }

    TemporaryFolder tools;
    std::filesystem::path bin = tools.path() / "bin";
    std::filesystem::path log = tools.path() / "log";
    AccountServiceProcess service;
    ShellDesk desk{[this] {
        ShellDesk::Options options;
        options.addressOpener = [opener = platform::XdgOpen((bin / "xdg-open").string())](const std::string& target) {
            return opener.open(target).has_value();
        };
        return options;
    }()};
    ScopedEnvironment account{"KESTRILO_ACCOUNT_URL", service.url()};
    std::unique_ptr<PageClient> page;
};

TEST_F(SignInPage, NoCommandLineHoldsTheStartAddressAndThePageGoesOnceItHasServed) {
    const auto pages = desk.dataFolder() / "browser-pages";
    for (const std::string action : {"signInGoogle", "linkGoogle"}) {
        SCOPED_TRACE(action);
        page->send(R"({"type":")" + action + R"("})");
        const std::string result = resultOf(action);
        EXPECT_NE(result.find(R"("ok":true)"), std::string::npos) << result;
        // Used: the page that led there is gone.
        std::error_code missing;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(pages, missing), {}), 0);
    }
    EXPECT_EQ(linesOf(log / "modes"), (std::vector<std::string>{"600", "600"}));

    // What the browser followed: the start addresses, with what they hold.
    const auto followed = linesOf(log / "followed");
    ASSERT_EQ(followed.size(), 2u);
    std::vector<std::string> secrets;
    for (const auto& address : followed) {
        const auto start = URL::parse(address);
        ASSERT_TRUE(start) << address;
        EXPECT_EQ(start->path(), "/api/account/google/start");
        for (const auto& [name, value] : start->queryItems()) {
            if (name == "port") {
                secrets.push_back("port=" + value);
                secrets.push_back(":" + value);
            } else if (name == "challenge" || name == "link") {
                ASSERT_FALSE(value.empty());
                secrets.push_back(value);
            }
        }
    }
    EXPECT_EQ(secrets.size(), 7u) << "two ports, two challenges and a link ticket";

    // Each was started with the page's path alone, and nothing of its
    // command line holds any of them.
    const auto arguments = linesOf(log / "arguments");
    ASSERT_EQ(arguments.size(), 4u);
    for (const auto& line : arguments) {
        const auto name = line.substr(0, line.find(' '));
        EXPECT_TRUE(name == "xdg-open" || name == "browser") << line;
        EXPECT_TRUE(line.starts_with(name + " [" + (pages / "open-").string()) && line.ends_with(".html]")) << line;
        EXPECT_EQ(std::ranges::count(line, '['), 1) << line;
    }
    auto everything = arguments;
    for (const auto& line : linesOf(log / "command-lines")) everything.push_back(line);
    EXPECT_EQ(everything.size(), 8u);
    for (const auto& line : everything)
        for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
}

}  // namespace
}  // namespace kestrilo::testing
