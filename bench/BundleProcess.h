#pragma once

// What the benchmarks that start the bundle's program as a process share: a
// fresh root for its home and data folder, the environment of a sandbox
// instance with hooks there, and the wait for its first saved list of mice.

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace kestrilo::bench {

inline std::filesystem::path freshFolder() {
    char pattern[] = "/tmp/kestrilo-bench-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    return made ? std::filesystem::path(made) : std::filesystem::path();
}

// This process's environment less what would choose another data folder,
// home, runtime folder or desktop, with a sandbox instance's in `root`.
inline std::vector<std::string> sandboxEnvironment(const std::filesystem::path& root,
                                                   const std::filesystem::path& data) {
    std::vector<std::string> env = {"KESTRILO_DATA=" + data.string(), "KESTRILO_HOOKS=1", "HOME=" + root.string(),
                                    "XDG_RUNTIME_DIR=" + root.string()};
    for (char** e = environ; *e; ++e) {
        const std::string text = *e;
        if (text.starts_with("KESTRILO_") || text.starts_with("HOME=") || text.starts_with("XDG_RUNTIME_DIR=") ||
            text.starts_with("DISPLAY=") || text.starts_with("WAYLAND_DISPLAY="))
            continue;
        env.push_back(text);
    }
    return env;
}

// Watches a data folder for "settings.json" being written or moved into
// place: the program saves it with its first list of mice.
class SettingsSaveWatch {
public:
    explicit SettingsSaveWatch(const std::filesystem::path& data) : fd_(::inotify_init1(IN_CLOEXEC)) {
        ::inotify_add_watch(fd_, data.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~SettingsSaveWatch() { ::close(fd_); }
    SettingsSaveWatch(const SettingsSaveWatch&) = delete;
    SettingsSaveWatch& operator=(const SettingsSaveWatch&) = delete;

    // Whether it was saved within `limit` of the last event seen.
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        for (;;) {
            pollfd fd{fd_, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(limit.count())) <= 0) return false;
            alignas(inotify_event) char buffer[4096];
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < got;) {
                auto* event = reinterpret_cast<inotify_event*>(buffer + at);
                if (event->len && std::string(event->name) == "settings.json") return true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int fd_;
};

}  // namespace kestrilo::bench
