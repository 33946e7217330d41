#pragma once
// The local account service (tools/account-service) as a child process of
// the test, on a free loopback port, with its state in a folder of the
// test's own. Every suite that needs an account server starts one of these:
//
//     kestrilo::testing::AccountServiceProcess service;
//     setenv("KESTRILO_ACCOUNT_URL", service.url().c_str(), 1);
//     service.control("POST", "/_control/knobs", R"({"path":"/api/settings","status":429,"times":1})");
//
// Control routes: POST/DELETE /_control/knobs (a rule or {"rules":[...]}:
// "method", "path" (exact, or a prefix ending in "*"), "times", "status",
// "headers", "body" or "json", "delayMs", "hang"), GET/DELETE
// /_control/requests (the request log), GET /_control/outbox (the e-mail
// codes), POST /_control/google ({"email", "outcome": "ok", "denied",
// "expired"}), GET /_control/state.
//
// The program's path comes from KESTRILO_ACCOUNT_SERVICE, which the build
// defines for the test programs.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/json/Parser.h"
#include "tests/support/TemporaryFolder.h"

extern char** environ;

namespace kestrilo::testing {

struct ControlReply {
    int status = 0;
    std::string body;
};

class AccountServiceProcess {
public:
    // Starts the service with its state in `dataFolder` (a fresh folder of
    // its own when not given), serving the release folder `releases` (what
    // tools/release-signer writes) when one is given.
    explicit AccountServiceProcess(std::optional<std::filesystem::path> dataFolder = std::nullopt,
                                   std::optional<std::filesystem::path> releases = std::nullopt)
        : releases_(std::move(releases)) {
#ifdef KESTRILO_ACCOUNT_SERVICE
        program_ = KESTRILO_ACCOUNT_SERVICE;
#else
        ADD_FAILURE() << "KESTRILO_ACCOUNT_SERVICE is not defined for this test program";
        return;
#endif
        data_ = dataFolder ? *dataFolder : own_.path() / "service";
        std::filesystem::create_directories(data_);
        start();
    }
    ~AccountServiceProcess() { stop(); }
    AccountServiceProcess(const AccountServiceProcess&) = delete;
    AccountServiceProcess& operator=(const AccountServiceProcess&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    [[nodiscard]] const std::filesystem::path& dataFolder() const { return data_; }
    // What the service wrote to its standard error so far.
    [[nodiscard]] std::string log() const { return readFile(data_ / "service.log").value_or(""); }

    // One request to the service over a fresh connection; status 0 when it
    // could not be made.
    [[nodiscard]] ControlReply control(const std::string& method, const std::string& path,
                                       const std::string& body = "") const {
        return request(method, path, body, {});
    }

    // The same with extra header lines ("Name: value\r\n" each).
    [[nodiscard]] ControlReply request(const std::string& method, const std::string& path, const std::string& body,
                                       const std::string& headerLines) const {
        ControlReply reply;
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return reply;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return reply;
        }
        std::string message = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                              headerLines + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        for (std::size_t sent = 0; sent < message.size();) {
            ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        std::string response;
        char buffer[8192];
        for (;;) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            response.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        if (response.size() < 12 || !response.starts_with("HTTP/1.1 ")) return reply;
        reply.status = std::stoi(response.substr(9, 3));
        auto end = response.find("\r\n\r\n");
        if (end != std::string::npos) reply.body = response.substr(end + 4);
        return reply;
    }

    // Adds a knob rule (its JSON text); fails the test when refused.
    void knob(const std::string& ruleJSON) const {
        auto reply = control("POST", "/_control/knobs", ruleJSON);
        EXPECT_EQ(reply.status, 204) << "knob refused: " << ruleJSON << " " << reply.body;
    }
    void clearKnobs() const { (void)control("DELETE", "/_control/knobs"); }

    // The last sign-in code the service would have mailed to `email`.
    [[nodiscard]] std::string lastEmailCode(const std::string& email) const {
        std::string code;
        auto outbox = json::parse(control("GET", "/_control/outbox").body);
        if (!outbox || !outbox->asArray()) return code;
        for (const auto& sent : *outbox->asArray()) {
            const json::Value* to = sent.find("email");
            const json::Value* value = sent.find("code");
            if (to && value && to->asString() && *to->asString() == email && value->asString()) code = *value->asString();
        }
        return code;
    }

    // Ends the service (SIGTERM) and waits for it.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
    }

private:
    void start() {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        std::string errors = (data_ / "stderr.txt").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::string dataText = data_.string();
        std::vector<std::string> argv{program_, "--data", dataText, "--port", "0"};
        if (releases_) {
            argv.push_back("--releases");
            argv.push_back(releases_->string());
        }
        std::vector<char*> pointers;
        for (auto& a : argv) pointers.push_back(a.data());
        pointers.push_back(nullptr);
        int rc = ::posix_spawn(&pid_, program_.c_str(), &actions, nullptr, pointers.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << program_ << ": " << rc;
            pid_ = -1;
            ::close(pipeFds[0]);
            return;
        }
        std::string line;
        char c = 0;
        for (;;) {
            ssize_t n = ::read(pipeFds[0], &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || c == '\n') break;
            line += c;
        }
        ::close(pipeFds[0]);
        auto colon = line.rfind(':');
        if (!line.starts_with("listening on ") || colon == std::string::npos) {
            ADD_FAILURE() << "the account service did not start: " << line;
            return;
        }
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
    }

    TemporaryFolder own_;
    std::string program_;
    std::filesystem::path data_;
    std::optional<std::filesystem::path> releases_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// A test suite that shares one account service among its tests, each test
// starting with no knobs and an empty request log. `Suite` is the deriving
// fixture, so that every suite gets a service of its own.
template <class Suite>
class AccountServiceSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { service_ = new AccountServiceProcess; }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    void SetUp() override {
        service_->clearKnobs();
        (void)service_->control("DELETE", "/_control/requests");
    }

    static inline AccountServiceProcess* service_ = nullptr;
};

}  // namespace kestrilo::testing
