#pragma once
// Kestrilo started from its bundle as a real process, in a world of its own:
// a home folder, data folder and runtime folder inside a temporary folder
// that the test shares between the instances it starts.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/DiagLog.h"
#include "tests/support/TemporaryFolder.h"

extern char** environ;

namespace kestrilo::testing {

// The folders the instances of one test share. Unless told otherwise, the
// built bundle is the installed one: ~/Applications/Kestrilo.app is a link to
// it, so that a normal instance starts as a user's installed copy does,
// without the offer to move into Applications.
class AppWorld {
public:
    explicit AppWorld(bool builtBundleInstalled = true) {
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(runtimeParent());
        ::chmod(runtimeParent().c_str(), 0700);
        if (builtBundleInstalled) {
            std::filesystem::create_directories(home() / "Applications");
            std::filesystem::create_directory_symlink(
                std::filesystem::path(KESTRILO_APP).parent_path().parent_path().parent_path(),
                home() / "Applications" / "Kestrilo.app");
        }
    }
    std::filesystem::path home() const { return root_.path() / "home"; }
    std::filesystem::path runtimeParent() const { return root_.path() / "run"; }
    std::filesystem::path runtimeFolder() const { return runtimeParent() / "kestrilo"; }
    // The data folder of a normal instance.
    std::filesystem::path dataFolder() const { return home() / ".local" / "share" / "Kestrilo"; }
    // A sandbox instance's own data folder.
    std::filesystem::path sandboxFolder() const { return root_.path() / "sandbox"; }

    std::map<std::string, std::string> environment(bool sandbox) const {
        std::map<std::string, std::string> env = {
            {"HOME", home().string()},
            {"XDG_RUNTIME_DIR", runtimeParent().string()},
            {"XDG_DATA_HOME", (home() / ".local" / "share").string()},
            {"XDG_CONFIG_HOME", (home() / ".config").string()},
            {"XDG_CACHE_HOME", (home() / ".cache").string()},
            {"KESTRILO_DIAG", "1"},
        };
        if (sandbox) {
            env["KESTRILO_DATA"] = sandboxFolder().string();
            env["KESTRILO_HOOKS"] = "1";
        }
        return env;
    }

    const std::filesystem::path& root() const { return root_.path(); }

private:
    TemporaryFolder root_;
};

// What lies in a folder, entry by entry (below it, links not followed): kind,
// mode, inode, size and modification time. The log, which every program on
// the folder may append to, is left out.
// The program started as root would start it without the power to override
// file permissions, as a user's runs: through setpriv, with that power out of
// the bounding set and of the inheritable one (a container such as
// systemd-nspawn hands out a full inheritable set, from which an exec as
// root takes it back past the bounding set; the ambient set follows the
// inheritable one). Nothing where setpriv is not installed.
struct WithoutPermissionOverride {
    std::filesystem::path executable;
    std::vector<std::string> arguments;
};
inline std::optional<WithoutPermissionOverride> withoutPermissionOverride(const std::vector<std::string>& arguments) {
    const std::filesystem::path setpriv = "/usr/bin/setpriv";
    if (!std::filesystem::exists(setpriv)) return std::nullopt;
    WithoutPermissionOverride launch{setpriv,
                                     {"--inh-caps=-dac_override,-dac_read_search",
                                      "--bounding-set=-dac_override,-dac_read_search", "--", KESTRILO_APP}};
    launch.arguments.insert(launch.arguments.end(), arguments.begin(), arguments.end());
    return launch;
}

inline std::map<std::string, std::string> folderState(const std::filesystem::path& folder) {
    std::map<std::string, std::string> state;
    std::error_code code;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, code);
         !code && it != std::filesystem::recursive_directory_iterator(); it.increment(code)) {
        if (it->path().filename() == "diag.log") continue;
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0) continue;
        state[it->path().lexically_relative(folder).string()] =
            std::to_string(info.st_mode) + " " + std::to_string(info.st_ino) + " " + std::to_string(info.st_size) + " " +
            std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
    }
    return state;
}

// The state of the data folder of a program that has started, once it has
// written what a start writes (the settings, with the mice it found) and
// nothing changed in it for 200 ms.
inline std::map<std::string, std::string> settledFolderState(const std::filesystem::path& folder) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto state = folderState(folder);
    while (std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto now = folderState(folder);
        if (now == state && now.contains("settings.json")) break;
        state = std::move(now);
    }
    return state;
}

// The processes of process group `group` that still run (zombies left out:
// they run nothing, and an ended orphan waits for whoever adopted it to reap it).
inline std::vector<pid_t> runningInGroup(pid_t group) {
    std::vector<pid_t> running;
    std::error_code code;
    for (auto it = std::filesystem::directory_iterator("/proc", code);
         !code && it != std::filesystem::directory_iterator(); it.increment(code)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
        std::ifstream in(it->path() / "stat");
        const std::string stat((std::istreambuf_iterator<char>(in)), {});
        // After the command's name, which may hold anything, in parentheses.
        const auto end = stat.rfind(')');
        if (end == std::string::npos) continue;
        std::istringstream fields(stat.substr(end + 1));
        char state = 0;
        pid_t parent = 0, processGroup = 0;
        if (fields >> state >> parent >> processGroup && processGroup == group && state != 'Z')
            running.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return running;
}

class AppProcess {
public:
    // Whether it runs in the test's own process group or leads one of its
    // own, which holds what it starts and leaves running (as a launcher
    // leaves the program it started) until the test ends the group.
    enum class Group { test, own };

    // `executable`: the program of another copy of the bundle, or a helper
    // that stands for another instance, or a launcher that starts the program.
    AppProcess(const AppWorld& world, std::vector<std::string> arguments, bool sandbox = false,
               std::map<std::string, std::string> extra = {}, std::filesystem::path executable = KESTRILO_APP,
               Group group = Group::test)
        : data_(sandbox ? world.sandboxFolder() : world.dataFolder()), ownGroup_(group == Group::own) {
        static int started = 0;
        errors_ = world.root() / ("stderr-" + std::to_string(++started) + ".txt");
        // A data folder of its own, when the test names one.
        if (auto named = extra.find("KESTRILO_DATA"); named != extra.end() && !named->second.empty()) data_ = named->second;
        startsBefore_ = starts();
        auto env = world.environment(sandbox);
        for (auto& [k, v] : extra) env[k] = v;
        // A normal instance takes the machine's real mice; a test's are the
        // virtual ones unless it lays out HID nodes of its own.
        if (!sandbox && !env.contains("KESTRILO_HID") && !env.contains("KESTRILO_HIDRAW_ROOT")) env["KESTRILO_HID"] = "sim";
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            std::string text = *entry;
            const auto name = text.substr(0, text.find('='));
            // The desktop and the mice are the test's choice, never the caller's session.
            static const std::vector<std::string> chosenHere = {"KESTRILO_DATA", "KESTRILO_HOOKS", "KESTRILO_DESKTOP",
                                                                "KESTRILO_HID", "DISPLAY", "WAYLAND_DISPLAY"};
            if (!env.contains(name) && std::ranges::find(chosenHere, name) == chosenHere.end())
                environment.push_back(text);
        }
        for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
        std::vector<std::string> argv{executable.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : environment) e.push_back(s.data());
        e.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (ownGroup_) {
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attributes, 0);
        }
        if (::posix_spawn(&pid_, executable.c_str(), &actions, &attributes, a.data(), e.data()) != 0) {
            ADD_FAILURE() << "cannot start " << executable;
            pid_ = -1;
        }
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~AppProcess() {
        // Whatever of its group still runs ends with it.
        if (pid_ > 0 && ownGroup_ && !runningInGroup(pid_).empty()) ::kill(-pid_, SIGKILL);
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int status;
            ::waitpid(pid_, &status, 0);
        }
    }
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::filesystem::path& dataFolder() const { return data_; }

    // The exit status once it has exited; nothing while it runs.
    std::optional<int> exitStatus() {
        if (status_ || pid_ <= 0) return status_;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }
    // Until it exits (20 s of real time at most, which only keeps a broken run from hanging).
    std::optional<int> waitForExit() {
        return until([this] { return exitStatus().has_value(); }) ? status_ : std::nullopt;
    }
    std::optional<int> terminate() {
        ::kill(pid_, SIGTERM);
        return waitForExit();
    }
    // Until nothing of the group it leads runs any more (Group::own).
    bool awaitGroupEnded() {
        return pid_ > 0 && until([this] { return runningInGroup(pid_).empty(); });
    }

    std::vector<std::string> log() const { return diagMessages(data_, LastLine::mayBeUnfinished); }
    // What it wrote to its standard error so far.
    std::string errorOutput() const {
        std::ifstream in(errors_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool logged(const std::string& line) const {
        const auto lines = log();
        return std::ranges::find(lines, line) != lines.end();
    }
    bool loggedPrefix(const std::string& prefix) const {
        return std::ranges::any_of(log(), [&](const std::string& l) { return l.starts_with(prefix); });
    }
    // The start lines in its data folder's log, which instances sharing the
    // folder write to as well.
    std::size_t starts() const {
        return static_cast<std::size_t>(
            std::ranges::count_if(log(), [](const std::string& l) { return l.starts_with("start: sandbox="); }));
    }
    // Until a start line more than there were when it was started (one
    // instance starting at a time), and it still runs.
    bool awaitStarted() {
        return until([this] { return starts() > startsBefore_ || exitStatus().has_value(); }) &&
               starts() > startsBefore_ && !exitStatus();
    }
    bool awaitLogged(const std::string& line) {
        return until([&] { return logged(line); });
    }

    // Polls a real process's progress; not a timer of the program. The 20 s
    // only keep a broken run from hanging; `waited` is what the program
    // deliberately waits on the way (a time-out of its own), which they must
    // not have to cover on a busy machine.
    template <class F>
    static bool until(F done, std::chrono::milliseconds waited = {}) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20) + waited;
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    std::filesystem::path errors_;
    std::filesystem::path data_;
    std::size_t startsBefore_ = 0;
    bool ownGroup_ = false;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace kestrilo::testing
