#pragma once
// The checkout's scripts/run started as a developer starts it, without a
// terminal: standard input from /dev/null, what it prints (both streams) in
// a file, in a process group of its own with everything it starts, so that
// a run that hangs is ended whole.
//
// The script builds and runs the checkout's build/, the build these tests
// belong to; runs in one build folder take turns (BuildFolderTurn), since
// each configures and builds it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace kestrilo::testing {

// Whether scripts/run builds the program these tests run (not so for a
// sanitizer's build folder, which the script would leave alone while it
// builds the default one).
inline bool runScriptBuildsThisBuild() {
    std::error_code error;
    const auto scripted =
        std::filesystem::path(KESTRILO_SOURCE_DIR) / "build" / "Kestrilo.app" / "Contents" / "MacOS" / "Kestrilo";
    return std::filesystem::equivalent(scripted, KESTRILO_APP, error) && !error;
}

// Holds the build folder for one test's runs of the script.
class BuildFolderTurn {
public:
    BuildFolderTurn() : fd_(::open((std::filesystem::path(KESTRILO_SOURCE_DIR) / "build").c_str(), O_RDONLY | O_CLOEXEC)) {
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
    }
    ~BuildFolderTurn() {
        if (fd_ >= 0) ::close(fd_);
    }
    BuildFolderTurn(const BuildFolderTurn&) = delete;
    BuildFolderTurn& operator=(const BuildFolderTurn&) = delete;

private:
    int fd_;
};

class RunScript {
public:
    RunScript(const std::vector<std::string>& arguments, const EnvironmentChanges& changes,
              std::filesystem::path output)
        : output_(std::move(output)) {
        const std::string script = (std::filesystem::path(KESTRILO_SOURCE_DIR) / "scripts" / "run").string();
        const SpawnVectors vectors(script, arguments, changes);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        if (::posix_spawn(&pid_, script.c_str(), &actions, &attributes, vectors.argv(), vectors.environment()) != 0) {
            ADD_FAILURE() << "cannot start " << script;
            pid_ = -1;
        }
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~RunScript() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        if (!status_) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        }
    }
    RunScript(const RunScript&) = delete;
    RunScript& operator=(const RunScript&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }

    // What it printed so far.
    std::string output() const {
        std::ifstream in(output_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Its exit status once it has ended (128 + the signal for one that ended
    // it); nothing while it runs.
    std::optional<int> exitStatus() {
        if (status_ || pid_ <= 0) return status_;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }

    // Polls the real process; a limit only keeps a broken run from hanging.
    template <class Done>
    static bool until(std::chrono::seconds limit, Done done) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    std::optional<int> waitForExit(std::chrono::seconds limit) {
        until(limit, [this] { return exitStatus().has_value(); });
        return exitStatus();
    }

private:
    std::filesystem::path output_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace kestrilo::testing
