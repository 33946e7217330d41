#pragma once
// A real X server of the test's own: Xvfb on a display number it picks itself
// (-displayfd), without a window manager, ended when the object goes. Tests
// that need a window manager play it through the root window's properties.
//
//     XvfbServer server;                 // waits until the server accepts clients
//     ASSERT_TRUE(server.running());
//     open(server.display());            // ":37"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace kestrilo::testing {

class XvfbServer {
public:
    struct Options {
        int width = 1280;
        int height = 800;
    };

    XvfbServer() : XvfbServer(Options{}) {}
    explicit XvfbServer(Options options) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        // The write end goes to the server under a fixed number without CLOEXEC.
        constexpr int kChildFd = 3;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], kChildFd);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
        std::vector<std::string> args{"Xvfb", "-displayfd", std::to_string(kChildFd), "-nolisten", "tcp",
                                      "-noreset", "-screen", "0", screen};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int spawned = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawned != 0) {
            ::close(fds[0]);
            pid_ = -1;
            ADD_FAILURE() << "Xvfb could not be started (scripts/setup installs it)";
            return;
        }
        // The server writes its display number once it accepts connections.
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char c;
            const ssize_t n = ::read(fds[0], &c, 1);
            if (n <= 0) break;
            if (c == '\n') {
                display_ = ":" + number;
                break;
            }
            number.push_back(c);
        }
        ::close(fds[0]);
        if (!display_) ADD_FAILURE() << "Xvfb did not report its display";
    }

    ~XvfbServer() { stop(); }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    [[nodiscard]] bool running() const { return pid_ > 0 && display_.has_value(); }
    // ":N"; empty when the server did not start.
    [[nodiscard]] std::string display() const { return display_.value_or(""); }

    // Ends the server now (its clients see the connection close).
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    std::optional<std::string> display_;
};

}  // namespace kestrilo::testing
