#pragma once
// A private session bus and a private "system" bus for one test: two
// dbus-daemon processes on sockets in a fresh temporary folder, ended with
// the fixture. The peers a desktop would have on them are played by the
// test with GDBus (DbusPeers.h).

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/TemporaryFolder.h"

extern char** environ;

namespace kestrilo::testing {

class DbusDaemon {
public:
    DbusDaemon(const std::filesystem::path& folder, const std::string& name) {
        const auto socket = folder / (name + ".sock");
        const auto config = folder / (name + ".conf");
        std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" << socket.string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
        std::string program = "/usr/bin/dbus-daemon";
        std::vector<std::string> argv{program, "--nofork", "--nopidfile", "--config-file=" + config.string()};
        std::vector<char*> pointers;
        for (auto& a : argv) pointers.push_back(a.data());
        pointers.push_back(nullptr);
        // Its complaints about limits it may not raise are of no interest.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, pointers.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            ADD_FAILURE() << "cannot start dbus-daemon: " << rc;
            pid_ = -1;
            return;
        }
        // The socket's file is there from the daemon's bind(), before its
        // listen(): a connection in between is refused, so only one that is
        // taken says the bus is up.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!accepts(socket)) {
            if (std::chrono::steady_clock::now() > limit) {
                ADD_FAILURE() << "dbus-daemon did not listen on " << socket;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        address_ = "unix:path=" + socket.string();
    }
    ~DbusDaemon() { stop(); }

    // Ends the bus now, as a session's end does: its clients see their
    // connections close.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
    }
    DbusDaemon(const DbusDaemon&) = delete;
    DbusDaemon& operator=(const DbusDaemon&) = delete;

    [[nodiscard]] const std::string& address() const { return address_; }

private:
    static bool accepts(const std::filesystem::path& socket) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const auto path = socket.string();
        if (path.size() >= sizeof address.sun_path) return false;
        path.copy(address.sun_path, path.size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const bool taken = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return taken;
    }

    pid_t pid_ = -1;
    std::string address_;
};

struct DbusBuses {
    TemporaryFolder folder;
    DbusDaemon session{folder.path(), "session"};
    DbusDaemon system{folder.path(), "system"};
};

// Polls what a peer on another thread or in another process does, turning
// `turn` (the test's main loop) between looks; not a timer of the program.
template <class Done, class Turn>
bool eventually(Done done, Turn turn) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        turn();
        if (done()) return true;
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

template <class Done>
bool eventually(Done done) {
    return eventually(done, [] {});
}

}  // namespace kestrilo::testing
