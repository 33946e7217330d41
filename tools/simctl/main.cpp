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
// when every answer was ok, 1 when one was not or the socket did not answer,
// 2 for a wrong command line.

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

#include "core/shell/OptionParser.h"
#include "platform/JsonText.h"

namespace {

using Json = nlohmann::json;

constexpr const char* socketName = "sim-control.sock";

// The parser is a function-local static, built on the first call, so the reference that main keeps
// stays valid for the whole run.
const kestrilo::OptionParser& parser() {
    static const kestrilo::OptionParser parser(
        "kestrilo-simctl",
        {"[--socket PATH | --folder DIR] COMMAND [KEY=VALUE ...]", "[--socket PATH | --folder DIR] --json REQUEST ...",
         "[--socket PATH | --folder DIR] -"},
        {{"socket", "PATH", "the control socket (default $KESTRILO_SIM_SOCKET)"},
         {"folder", "DIR", "the data folder whose sim-control.sock to use"},
         {"json", "", "send each operand as a request line of its own"}},
        "Drives a program on the simulated desktop through its control socket; \"-\" sends the lines of\n"
        "standard input. A VALUE that reads as JSON is taken as such. Each answer is printed as a line;\n"
        "the status is 1 when one was not ok or the socket did not answer.");
    return parser;
}

// Owns the descriptor from construction on and closes it on destruction. Copying is deleted
// because two owners would close the same descriptor twice.
class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection() { close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Adds the newline that ends a request, so the caller passes the line without one. Returns
    // false once the socket takes no more data.
    bool send(const std::string& line) {
        std::string data = line + "\n";
        std::size_t done = 0;
        while (done < data.size()) {
            // A stream socket may accept only part of the data, so the loop resumes at the first
            // unsent byte. MSG_NOSIGNAL makes a closed peer show up as an error return here;
            // otherwise SIGPIPE would end the process before main could report it.
            ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Blocks until a whole line is there and returns it without its newline. End of stream or a
    // read error gives nullopt, even if an unfinished line is still in the buffer.
    std::optional<std::string> receiveLine() {
        for (;;) {
            auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                // One read can bring more than one line. What follows the newline stays in the
                // buffer and is looked at before the next read.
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
    // The path needs room for its terminating null, so a length equal to the array size is already
    // too long: with the 108 bytes of Linux, 107 characters is the limit.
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

// Parsing runs with exceptions off, so text that is not JSON yields a discarded value and is kept
// as a string. Thus 3 becomes a number, "3" with its quotes a string, and both abc and an empty
// text strings.
Json valueOf(const std::string& text) {
    Json parsed = Json::parse(text, nullptr, false);
    return parsed.is_discarded() ? Json(text) : parsed;
}

}  // namespace

int main(int argc, char** argv) {
    const auto& options = parser();
    const auto parsed = options.parse(argc, argv);
    if (!parsed) return parsed.error();
    std::string socketPath;
    // The environment gives the default and the options below overwrite it, so the order matters.
    // A variable that is set but empty counts as no socket.
    if (const char* env = std::getenv("KESTRILO_SIM_SOCKET")) socketPath = env;
    if (parsed->has("socket") && parsed->has("folder")) return options.usageError("--socket and --folder exclude each other");
    if (auto socket = parsed->value("socket")) socketPath = *socket;
    if (auto folder = parsed->value("folder")) socketPath = *folder + "/" + socketName;
    if (socketPath.empty()) return options.usageError("no socket: give --socket or --folder, or set KESTRILO_SIM_SOCKET");
    const auto& operands = parsed->operands;
    if (operands.empty()) return options.usageError(parsed->has("json") ? "REQUEST is missing" : "COMMAND is missing");

    // The request lines to send.
    std::vector<std::string> requests;
    // With --json a "-" is an ordinary operand and is sent as it stands.
    const bool fromStdin = !parsed->has("json") && operands.front() == "-";
    if (fromStdin && operands.size() > 1) return options.usageError("unexpected argument " + operands[1]);
    if (parsed->has("json")) {
        requests = operands;
    } else if (!fromStdin) {
        Json request = Json::object();
        request["command"] = operands.front();
        for (std::size_t i = 1; i < operands.size(); ++i) {
            // Only the first '=' splits, so name=a=b gives the key name and the value a=b. An
            // empty value is accepted, an empty key is not. A repeated key keeps its last value,
            // and a key called command replaces the one set above.
            auto eq = operands[i].find('=');
            if (eq == std::string::npos || eq == 0) return options.usageError("expected KEY=VALUE, got '" + operands[i] + "'");
            request[operands[i].substr(0, eq)] = valueOf(operands[i].substr(eq + 1));
        }
        requests.push_back(kestrilo::platform::JsonText::of(request));
    }

    // Connecting comes after the operands are checked, so a wrong command line is reported without
    // touching the socket.
    auto fd = connectTo(socketPath);
    if (!fd) return options.failure("cannot connect to " + socketPath + ": " + std::strerror(errno));
    Connection connection(*fd);

    int status = 0;
    // Sends one request and waits for its answer before the next goes out, which keeps answers
    // paired with requests. Returns false only when the connection is of no more use, which ends
    // the loops below.
    auto exchange = [&](const std::string& line) -> bool {
        // A blank line is skipped, not sent, so that no answer is awaited for it.
        if (line.find_first_not_of(" \t\r") == std::string::npos) return true;
        if (!connection.send(line)) {
            status = options.failure("the connection closed");
            return false;
        }
        auto answer = connection.receiveLine();
        if (!answer) {
            status = options.failure("no answer");
            return false;
        }
        // The flush of std::endl lets a program reading through a pipe see each answer before it
        // writes its next request.
        std::cout << *answer << std::endl;
        Json reply = Json::parse(*answer, nullptr, false);
        // A bad answer sets the status but does not stop the run: later requests are still sent,
        // and a later good answer does not reset it to 0. A missing "ok" counts as false.
        if (status == 0 && (reply.is_discarded() || !reply.is_object() || reply.value("ok", false) != true)) status = 1;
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
