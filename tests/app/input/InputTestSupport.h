#pragma once
// Vocabulary of the input tests: reading the diagnostic log from a point on,
// waiting for what another thread produces without sleeping, and reading what
// a child process writes into a FIFO.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TemporaryFolder.h"

namespace kestrilo::testing {

inline std::filesystem::path diagFolder() {
    const char* data = std::getenv("KESTRILO_DATA");
    return data ? std::filesystem::path(data) : std::filesystem::path();
}

// The messages of the complete lines of the diagnostic log, without their
// time stamps. Another thread may be appending while a test polls, so a last
// line without its line feed is not counted yet.
inline std::vector<std::string> completeDiagMessages() {
    std::vector<std::string> messages;
    auto content = readFile(diagFolder() / "diag.log");
    if (!content) return messages;
    constexpr std::size_t stamp = 14;  // "HH:mm:ss.SSS" and two blanks
    std::size_t start = 0;
    for (std::size_t end; (end = content->find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = content->substr(start, end - start);
        messages.push_back(line.size() >= stamp ? line.substr(stamp) : line);
    }
    return messages;
}

// The lines logged since the object was made.
class DiagSince {
public:
    DiagSince() : start_(completeDiagMessages().size()) {}
    std::vector<std::string> lines() const {
        auto all = completeDiagMessages();
        if (all.size() <= start_) return {};
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(start_), all.end());
    }
    bool contains(const std::string& line) const {
        auto got = lines();
        return std::find(got.begin(), got.end(), line) != got.end();
    }

private:
    std::size_t start_;
};

// For what another thread finishes at a moment of its own choosing (a global
// queue, a completion of the system's choice): yields until `done` holds.
// The limit only keeps a broken test from hanging; nothing is timed.
inline bool eventually(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

// A FIFO that a child process writes into; read() returns what was written
// once the writer closes it (nothing when no writer came).
class Fifo {
public:
    explicit Fifo(std::filesystem::path path) : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path_;
        fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) ADD_FAILURE() << "open " << path_;
    }
    ~Fifo() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;

    const std::filesystem::path& path() const { return path_; }

    std::optional<std::string> read() {
        std::string out;
        bool wrote = false;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            // Linux reports no hang-up on a FIFO that never had a writer, so
            // this waits for the child; the limit only stops a broken test.
            int ready = ::poll(&p, 1, 20'000);
            if (ready <= 0) return wrote ? std::optional(out) : std::nullopt;
            char buffer[512];
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n > 0) {
                wrote = true;
                out.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0) {
                return out;
            } else if (errno != EAGAIN && errno != EINTR) {
                return std::nullopt;
            }
        }
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace kestrilo::testing
