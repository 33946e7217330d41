// kestrilo-simctl: drives a program running on the simulated desktop through
// its control socket, for the demo and the end-to-end tests.
//
//   kestrilo-simctl [--socket PATH | --folder DIR] COMMAND [KEY=VALUE ...]
//   kestrilo-simctl [--socket PATH | --folder DIR] --json 'REQUEST' ...
//   kestrilo-simctl [--socket PATH | --folder DIR] -        (requests from stdin, one a line)
//
// A VALUE that reads as JSON (3, true, [1,2], {"type":25}) is taken as such,
// anything else as text. Without --socket or --folder the socket is
// $KESTRILO_SIM_SOCKET. Each answer is printed as one line. Exit status: 0
// when every answer was ok, 1 when one was not, 2 for a usage or connection
// failure.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;

constexpr const char* socketName = "sim-control.sock";

int usage() {
    std::cerr << "usage: kestrilo-simctl [--socket PATH | --folder DIR] COMMAND [KEY=VALUE ...]\n"
                 "       kestrilo-simctl [--socket PATH | --folder DIR] --json REQUEST ...\n"
                 "       kestrilo-simctl [--socket PATH | --folder DIR] -\n";
    return 2;
}

class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection() { close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool send(const std::string& line) {
        std::string data = line + "\n";
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    std::optional<std::string> receiveLine() {
        for (;;) {
            auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            char chunk[4096];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

std::optional<int> connectTo(const std::string& path) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return std::nullopt;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return std::nullopt;
    }
    return fd;
}

Json valueOf(const std::string& text) {
    Json parsed = Json::parse(text, nullptr, false);
    return parsed.is_discarded() ? Json(text) : parsed;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string socketPath;
    if (const char* env = std::getenv("KESTRILO_SIM_SOCKET")) socketPath = env;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        if (args[i] == "--socket" && i + 1 < args.size()) {
            socketPath = args[++i];
        } else if (args[i] == "--folder" && i + 1 < args.size()) {
            socketPath = args[++i] + "/" + socketName;
        } else if (args[i] == "--help" || args[i] == "-h") {
            usage();
            return 0;
        } else {
            break;
        }
    }
    if (socketPath.empty() || i >= args.size()) return usage();

    // The request lines to send.
    std::vector<std::string> requests;
    const bool fromStdin = args[i] == "-";
    if (args[i] == "--json") {
        for (++i; i < args.size(); ++i) requests.push_back(args[i]);
        if (requests.empty()) return usage();
    } else if (!fromStdin) {
        Json request = Json::object();
        request["command"] = args[i];
        for (++i; i < args.size(); ++i) {
            auto eq = args[i].find('=');
            if (eq == std::string::npos || eq == 0) {
                std::cerr << "kestrilo-simctl: expected KEY=VALUE, got '" << args[i] << "'\n";
                return 2;
            }
            request[args[i].substr(0, eq)] = valueOf(args[i].substr(eq + 1));
        }
        requests.push_back(request.dump());
    }

    auto fd = connectTo(socketPath);
    if (!fd) {
        std::cerr << "kestrilo-simctl: cannot connect to " << socketPath << ": " << std::strerror(errno) << "\n";
        return 2;
    }
    Connection connection(*fd);

    int status = 0;
    auto exchange = [&](const std::string& line) -> bool {
        if (line.find_first_not_of(" \t\r") == std::string::npos) return true;
        if (!connection.send(line)) {
            std::cerr << "kestrilo-simctl: the connection closed\n";
            status = 2;
            return false;
        }
        auto answer = connection.receiveLine();
        if (!answer) {
            std::cerr << "kestrilo-simctl: no answer\n";
            status = 2;
            return false;
        }
        std::cout << *answer << std::endl;
        Json parsed = Json::parse(*answer, nullptr, false);
        if (status == 0 && (parsed.is_discarded() || !parsed.is_object() || parsed.value("ok", false) != true)) status = 1;
        return true;
    };

    if (fromStdin) {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!exchange(line)) break;
        }
    } else {
        for (const auto& r : requests) {
            if (!exchange(r)) break;
        }
    }
    return status;
}
