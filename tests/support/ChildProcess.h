#pragma once
// Starting a helper program as a child process with an environment of the
// test's choosing, for behaviour that is fixed once per process.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace kestrilo::testing {

struct ChildResult {
    int exitCode = -1;   // -1 when it did not exit normally
    std::string output;  // what it wrote to its standard output
    int signal = 0;      // the signal that ended it, if one did
};

// The environment changes of a child: a value sets the variable, nothing
// removes it; the rest of the test's own environment is passed on.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// Which of the child's streams the test reads.
enum class ChildStreams { output, outputAndErrors };

class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const EnvironmentChanges& changes, ChildStreams streams = ChildStreams::output) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            std::string text = *entry;
            std::string name = text.substr(0, text.find('='));
            if (!changes.contains(name)) environment.push_back(text);
        }
        for (const auto& [name, value] : changes)
            if (value) environment.push_back(name + "=" + *value);

        std::vector<std::string> argv{program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> argvPointers, envPointers;
        for (auto& a : argv) argvPointers.push_back(a.data());
        argvPointers.push_back(nullptr);
        for (auto& e : environment) envPointers.push_back(e.data());
        envPointers.push_back(nullptr);

        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        if (streams == ChildStreams::outputAndErrors)
            posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
        int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argvPointers.data(), envPointers.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        output_ = pipeFds[0];
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << program << ": " << rc;
            pid_ = -1;
        }
    }
    ~ChildProcess() {
        if (pid_ > 0) (void)wait();
        if (output_ >= 0) ::close(output_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }

    // Sends `signal` to the child while there is one to reap; false once it
    // was reaped or when it never started. Never sends to the id -1 such a
    // child has, which kill takes for every process the user may signal.
    bool signal(int number) const { return pid_ > 0 && ::kill(pid_, number) == 0; }

    // The next line of the child's output without its line feed; nothing at
    // the end of the output.
    std::optional<std::string> readLine() {
        for (;;) {
            if (auto end = pending_.find('\n'); end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            char buffer[4096];
            ssize_t got = ::read(output_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return std::nullopt;
            pending_.append(buffer, static_cast<std::size_t>(got));
        }
    }

    // Reads the child's output until it holds `text` (true) or ends (false);
    // what was read stays for wait().
    bool readUntil(const std::string& text) {
        char buffer[4096];
        while (pending_.find(text) == std::string::npos) {
            ssize_t got = ::read(output_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            pending_.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }

    // Reads the child's output to its end and waits for it to exit.
    ChildResult wait() {
        ChildResult result;
        result.output = std::move(pending_);
        pending_.clear();
        char buffer[4096];
        for (;;) {
            ssize_t got = ::read(output_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            result.output.append(buffer, static_cast<std::size_t>(got));
        }
        if (pid_ > 0) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
            if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
            if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
            pid_ = -1;
        }
        return result;
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string pending_;
};

inline ChildResult runChild(const std::string& program, const std::vector<std::string>& arguments,
                            const EnvironmentChanges& changes, ChildStreams streams = ChildStreams::output) {
    ChildProcess child(program, arguments, changes, streams);
    return child.wait();
}

}  // namespace kestrilo::testing
