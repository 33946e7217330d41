#pragma once
// A copy of a system program under a name of the test's choosing, started as
// a child process that runs until the test ends it: what a process list sees
// of another program running on the machine.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace kestrilo::testing {

class SpawnedProgram {
public:
    // Copies `original` to `path` (executable) and starts it with `arguments`.
    SpawnedProgram(const std::filesystem::path& original, std::filesystem::path path,
                   std::vector<std::string> arguments)
        : path_(std::move(path)) {
        std::error_code error;
        std::filesystem::create_directories(path_.parent_path(), error);
        std::filesystem::copy_file(original, path_, std::filesystem::copy_options::overwrite_existing, error);
        if (error) {
            ADD_FAILURE() << "cannot copy " << original << " to " << path_ << ": " << error.message();
            return;
        }
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, error);
        std::vector<std::string> argv{path_.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> pointers;
        for (auto& a : argv) pointers.push_back(a.data());
        pointers.push_back(nullptr);
        int rc = ::posix_spawn(&pid_, path_.c_str(), nullptr, nullptr, pointers.data(), environ);
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << path_ << ": " << rc;
            pid_ = -1;
        }
    }
    ~SpawnedProgram() { end(); }
    SpawnedProgram(const SpawnedProgram&) = delete;
    SpawnedProgram& operator=(const SpawnedProgram&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

    // Kills the child and reaps it, so that it has left the process list
    // (not even a zombie) when this returns.
    void end() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
    }

private:
    std::filesystem::path path_;
    pid_t pid_ = -1;
};

}  // namespace kestrilo::testing
