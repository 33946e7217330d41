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

// A child's command line and environment as posix_spawn takes them: the
// program and its arguments, and the test's own environment with `changes`
// made. The pointers point into the strings held here, so it stays put.
class SpawnVectors {
public:
    SpawnVectors(const std::string& program, const std::vector<std::string>& arguments,
                 const EnvironmentChanges& changes) {
        for (char** entry = environ; *entry; ++entry) {
            std::string text = *entry;
            if (!changes.contains(text.substr(0, text.find('=')))) environment_.push_back(text);
        }
        for (const auto& [name, value] : changes)
            if (value) environment_.push_back(name + "=" + *value);
        argv_.push_back(program);
        argv_.insert(argv_.end(), arguments.begin(), arguments.end());
        for (auto& a : argv_) argvPointers_.push_back(a.data());
        argvPointers_.push_back(nullptr);
        for (auto& e : environment_) environmentPointers_.push_back(e.data());
        environmentPointers_.push_back(nullptr);
    }
    SpawnVectors(const SpawnVectors&) = delete;
    SpawnVectors& operator=(const SpawnVectors&) = delete;

    [[nodiscard]] char* const* argv() const { return argvPointers_.data(); }
    [[nodiscard]] char* const* environment() const { return environmentPointers_.data(); }

private:
    std::vector<std::string> argv_, environment_;
    std::vector<char*> argvPointers_, environmentPointers_;
};

// Appends everything left to read on `fd` to `text`.
inline void readToEnd(int fd, std::string& text) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const EnvironmentChanges& changes, ChildStreams streams = ChildStreams::output) {
        const SpawnVectors vectors(program, arguments, changes);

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
        int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, vectors.argv(), vectors.environment());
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

    // Reads the child's output until it holds `text`, `times` times in all
    // (true), or ends (false); what was read stays for wait().
    bool readUntil(const std::string& text, std::size_t times = 1) {
        char buffer[4096];
        const auto seen = [&] {
            std::size_t count = 0;
            for (auto at = pending_.find(text); at != std::string::npos; at = pending_.find(text, at + text.size())) ++count;
            return count;
        };
        while (seen() < times) {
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
        readToEnd(output_, result.output);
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

// What a child wrote to each of its streams, and how it ended.
struct SeparateStreams {
    int exitCode = -1;  // -1 when it did not exit normally
    std::string output;
    std::string errors;
};

// Runs a child to its end with its standard output and error kept apart,
// each in a file in `folder` (never a pipe that a full other stream could
// hold up), or its output into `outputTo` when one is given (as /dev/full);
// standard input is /dev/null.
inline SeparateStreams runChildApart(const std::string& program, const std::vector<std::string>& arguments,
                                     const EnvironmentChanges& changes, const std::string& folder,
                                     const std::optional<std::string>& outputTo = std::nullopt) {
    static int runs = 0;
    const std::string stem = folder + "/child-" + std::to_string(++runs);
    const std::string outputFile = outputTo.value_or(stem + ".out"), errorsFile = stem + ".err";
    const SpawnVectors vectors(program, arguments, changes);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorsFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, vectors.argv(), vectors.environment());
    posix_spawn_file_actions_destroy(&actions);
    SeparateStreams result;
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << program << ": " << rc;
        return result;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    const auto slurp = [](const std::string& file) {
        std::string text;
        if (const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
            readToEnd(fd, text);
            ::close(fd);
        }
        return text;
    };
    if (!outputTo) result.output = slurp(outputFile);
    result.errors = slurp(errorsFile);
    return result;
}

}  // namespace kestrilo::testing
