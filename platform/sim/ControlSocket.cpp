/*
 * Serves JSON commands, one a line, over a Unix stream socket. The loop's watch on the listening
 * socket accepts peers, and each connection's own watch leads through ready() to reading, cutting
 * out the next line and dispatching it. The reply is posted back to the loop and sent, and then
 * the next buffered line is taken, so a connection has at most one command in progress and its
 * answers keep the order of its requests. One mutex guards the connections and their buffers;
 * commands are dispatched after it is released.
 */
#include "platform/sim/ControlSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/ControlCommands.h"
#include "platform/JsonText.h"

namespace kestrilo::platform {

namespace {

using Json = nlohmann::json;

// How deeply the brackets of a JSON text nest (outside strings), so that a
// hostile line is refused before it is parsed.
int nestingDepth(std::string_view text) {
    // Brackets are counted, not matched, since parsing comes later: {"a":[1]} gives 2, while a
    // bracket inside a string adds nothing.
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            // The character after a backslash is passed over, so an escaped quote does not end the
            // string.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies the terminating zero too; open() has already made sure that the path and its zero
    // fit.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// Tells a live socket from a stale file: connecting succeeds while a program listens and is
// refused when the file was merely left behind.
bool someoneListens(const sockaddr_un& address) {
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    bool listening = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    return listening;
}

}  // namespace

// Held by shared_ptr so that callbacks can refer to it weakly and do nothing once it is gone.
// shutdown(), acceptAll(), ready() and answered() take the mutex, which is not recursive; the
// helpers they call that touch a connection expect it to be held already.
struct ControlSocket::Server : std::enable_shared_from_this<ControlSocket::Server> {
    struct Connection {
        int fd = -1;
        std::string in;
        std::string out;
        // While set, nextCommand() takes no further line.
        bool awaiting = false;   // a command of this connection is being answered
        bool peerDone = false;   // the peer sent its last byte
        // Set by refuse(): no more commands are taken, and flush() drops the connection once
        // everything is sent.
        bool closeAfterWrite = false;
        bool writing = false;    // watched for POLLOUT as well
        std::uint64_t lastActive = 0;  // of the server's activity count
        Subscription watch;

        // Half a request in `in` counts as busy, so a client is not displaced in the middle of a
        // line.
        bool idle() const { return !awaiting && in.empty() && out.empty(); }
    };

    std::filesystem::path path;
    ino_t inode = 0;
    std::weak_ptr<RunLoop> loop;
    std::shared_ptr<ControlCommands> commands;

    std::mutex mutex;
    bool closed = false;
    int listenFd = -1;
    Subscription listenWatch;
    std::map<int, std::shared_ptr<Connection>> connections;
    std::uint64_t activity = 0;  // counts reads and answers, to order idleness

    // Work found under the lock and done after it: commands to dispatch.
    struct Pending {
        std::shared_ptr<Connection> connection;
        Json request;
    };

    void start(const std::shared_ptr<RunLoop>& l) {
        // A strong reference would keep the server alive for as long as the loop holds the
        // callback.
        std::weak_ptr<Server> weak = weak_from_this();
        listenWatch = l->watch(
            listenFd, POLLIN,
            [weak](short) {
                if (auto server = weak.lock()) server->acceptAll();
            },
            RunLoop::commonModes);
    }

    void shutdown() {
        std::lock_guard lock(mutex);
        // Makes a second call harmless; callbacks that get the lock later see the flag as well and
        // return.
        if (closed) return;
        closed = true;
        listenWatch.cancel();
        for (auto& [fd, c] : connections) {
            // The watch ends before its descriptor is closed, because the number may be reused at
            // once. drop() is not called here since it erases from the map being walked.
            c->watch.cancel();
            close(c->fd);
            c->fd = -1;
        }
        connections.clear();
        close(listenFd);
        // Remove the name only while it is still our socket.
        struct stat st{};
        if (lstat(path.c_str(), &st) == 0 && st.st_ino == inode) unlink(path.c_str());
    }

    void acceptAll() {
        std::lock_guard lock(mutex);
        if (closed) return;
        for (;;) {
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;  // EAGAIN, or a peer gone before it was accepted
            ucred peer{};
            socklen_t size = sizeof peer;
            // The order matters: a peer of another user is turned away before dropLongestIdle()
            // could give up a served client for it.
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != geteuid() ||
                (connections.size() >= maxConnections && !dropLongestIdle())) {
                close(fd);
                continue;
            }
            auto c = std::make_shared<Connection>();
            c->fd = fd;
            c->lastActive = ++activity;
            connections[fd] = c;
            rewatch(c, POLLIN);
        }
    }

    // Makes room for a new client; false when every client is busy.
    bool dropLongestIdle() {
        std::shared_ptr<Connection> longest;
        // Compares activity counts, not times: of idle clients last active at 4, 9 and 7, the one
        // at 4 goes.
        for (const auto& [fd, c] : connections)
            if (c->idle() && (!longest || c->lastActive < longest->lastActive)) longest = c;
        if (!longest) return false;
        drop(longest);
        return true;
    }

    void rewatch(const std::shared_ptr<Connection>& c, short events) {
        auto l = loop.lock();
        if (!l) return;
        std::weak_ptr<Server> weakServer = weak_from_this();
        std::weak_ptr<Connection> weakConnection = c;
        c->writing = (events & POLLOUT) != 0;
        // The new watch is made before the assignment cancels the old one, so the descriptor is
        // briefly watched twice.
        c->watch = l->watch(
            c->fd, events,
            [weakServer, weakConnection](short revents) {
                auto server = weakServer.lock();
                auto connection = weakConnection.lock();
                if (server && connection) server->ready(connection, revents);
            },
            RunLoop::commonModes);
    }

    void ready(const std::shared_ptr<Connection>& c, short revents) {
        std::optional<Pending> next;
        {
            std::lock_guard lock(mutex);
            // The connection may have been dropped between the poll and this callback.
            if (closed || c->fd < 0) return;
            // Flushing and reading can each drop the connection, which sets fd to -1; hence the
            // test before each later step.
            if (revents & POLLOUT) flush(c);
            if (c->fd >= 0 && (revents & (POLLIN | POLLHUP | POLLERR))) readAll(c);
            if (c->fd >= 0) next = nextCommand(c);
        }
        // Outside the lock, so that a command may call load(), which takes the same mutex.
        if (next) dispatch(std::move(*next));
    }

    void readAll(const std::shared_ptr<Connection>& c) {
        char buffer[4096];
        for (;;) {
            ssize_t got = ::read(c->fd, buffer, sizeof buffer);
            if (got > 0) {
                c->lastActive = ++activity;
                c->in.append(buffer, static_cast<std::size_t>(got));
                // With no newline in sight the buffer is one unfinished line: 65,537 such bytes
                // are refused, while 100,000 bytes of short lines stay queued.
                if (c->in.size() > maxLine && c->in.find('\n') == std::string::npos) {
                    refuse(c, "line too long");
                    return;
                }
                // More requests than the client lets itself be answered.
                if (c->in.size() > maxPendingInput) {
                    drop(c);
                    return;
                }
                continue;
            }
            if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                // End of input stays readable for poll, so a POLLIN watch left in place would fire
                // on every turn.
                c->peerDone = true;
                c->watch.cancel();  // nothing more to read; writes go out directly
                // Complete lines already read are still answered after the peer has finished
                // sending; an unfinished last line is not run.
                if (!c->awaiting && c->in.find('\n') == std::string::npos) drop(c);
                return;
            }
            if (errno == EAGAIN) return;
        }
    }

    // The next complete line, once the previous command was answered.
    std::optional<Pending> nextCommand(const std::shared_ptr<Connection>& c) {
        // Blank and faulty lines are dealt with here, so the loop goes on until a line needs
        // dispatching or none is left.
        while (!c->awaiting && !c->closeAfterWrite) {
            auto end = c->in.find('\n');
            if (end == std::string::npos) {
                if (c->peerDone && c->out.empty()) drop(c);
                return std::nullopt;
            }
            std::string line = c->in.substr(0, end);
            c->in.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find_first_not_of(" \t") == std::string::npos) continue;
            // Measured again, because readAll() lets a long line pass when the newline of an
            // earlier one is in the buffer with it.
            if (line.size() > maxLine) {
                refuse(c, "line too long");
                return std::nullopt;
            }
            // 32 levels pass and 33 do not. The connection stays open, unlike after a line that is
            // too long.
            if (nestingDepth(line) > maxDepth) {
                answer(c, ControlCommands::answerLine(Json::object(), fail("nested too deeply")));
                // answer() may have dropped the connection while sending.
                if (c->fd < 0) return std::nullopt;
                continue;
            }
            // The last argument turns exceptions off; bad text gives a discarded value instead.
            Json request = Json::parse(line, nullptr, false);
            if (request.is_discarded()) {
                answer(c, ControlCommands::answerLine(Json::object(), fail("not JSON")));
                if (c->fd < 0) return std::nullopt;
                continue;
            }
            // Set under the lock, before the dispatch, so that input arriving meanwhile cannot
            // start a second command.
            c->awaiting = true;
            return Pending{c, std::move(request)};
        }
        return std::nullopt;
    }

    void dispatch(Pending pending) {
        std::weak_ptr<Server> weakServer = weak_from_this();
        std::weak_ptr<Connection> weakConnection = pending.connection;
        // Shared with the reply rather than copied into it: a request's JSON
        // is a tree of its own on the heap.
        auto request = std::make_shared<const Json>(std::move(pending.request));
        commands->dispatch(*request, [weakServer, weakConnection, request](ControlCommands::Answer a) {
            auto server = weakServer.lock();
            if (!server) return;
            auto l = server->loop.lock();
            if (!l) return;
            Json line = ControlCommands::answerLine(*request, a);
            // Whichever thread the command answers on, the sending is handed to the loop, where
            // the socket work belongs.
            l->perform(
                [weakServer, weakConnection, line = std::move(line)] {
                    auto server = weakServer.lock();
                    auto connection = weakConnection.lock();
                    if (server && connection) server->answered(connection, line);
                },
                RunLoop::commonModes);
        });
    }

    void answered(const std::shared_ptr<Connection>& c, const Json& line) {
        std::optional<Pending> next;
        {
            std::lock_guard lock(mutex);
            if (closed || c->fd < 0) return;
            // Cleared before answering: while it is set, flush() keeps a finished peer's
            // connection open and nextCommand() takes nothing.
            c->awaiting = false;
            answer(c, line);
            // Lines already in the buffer cause no new poll event, so each answer has to start the
            // next command itself.
            if (c->fd >= 0) next = nextCommand(c);
        }
        if (next) dispatch(std::move(*next));
    }

    void answer(const std::shared_ptr<Connection>& c, const Json& line) {
        // A client that does not read its answers.
        if (c->out.size() > maxPendingOutput) {
            drop(c);
            return;
        }
        c->lastActive = ++activity;
        c->out += JsonText::of(line);
        c->out += '\n';
        flush(c);
    }

    void refuse(const std::shared_ptr<Connection>& c, const char* why) {
        c->in.clear();
        // Must be set before answer(), whose flush() reads it to close the connection when all is
        // sent.
        c->closeAfterWrite = true;
        answer(c, ControlCommands::answerLine(Json::object(), fail(std::string(why))));
    }

    void flush(const std::shared_ptr<Connection>& c) {
        while (!c->out.empty()) {
            // MSG_NOSIGNAL turns a vanished peer into an error; otherwise SIGPIPE could end the
            // program.
            ssize_t sent = ::send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                // A send may take part of the buffer: if 10 of 30 bytes went out, the other 20 are
                // tried next.
                c->out.erase(0, static_cast<std::size_t>(sent));
                continue;
            }
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && errno == EAGAIN) {
                // The rest waits for POLLOUT. A finished peer is not watched for POLLIN, which
                // would be ready all the time.
                if (!c->writing) rewatch(c, c->peerDone ? POLLOUT : POLLIN | POLLOUT);
                return;
            }
            drop(c);  // the peer is gone
            return;
        }
        // A finished peer is kept while a command of it is being answered or a complete line still
        // waits.
        if (c->closeAfterWrite || (c->peerDone && !c->awaiting && c->in.find('\n') == std::string::npos)) {
            drop(c);
            return;
        }
        // An empty buffer needs no POLLOUT watch; a writable socket would wake the loop again and
        // again.
        if (c->writing) {
            if (c->peerDone) {
                c->watch.cancel();
                c->writing = false;
            } else {
                rewatch(c, POLLIN);
            }
        }
    }

    void drop(const std::shared_ptr<Connection>& c) {
        // Makes a second drop harmless. Callers hold their own shared_ptr, so erasing the map's
        // entry does not destroy the connection here.
        if (c->fd < 0) return;
        c->watch.cancel();
        // Erased while fd still holds the key, and before close() lets accept4() hand out the same
        // number again.
        connections.erase(c->fd);
        close(c->fd);
        c->fd = -1;
        c->in = std::string();
        c->out = std::string();
    }
};

std::expected<std::unique_ptr<ControlSocket>, Error> ControlSocket::open(const std::filesystem::path& folder,
                                                                         std::shared_ptr<RunLoop> loop,
                                                                         std::shared_ptr<ControlCommands> commands) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(Error{ec.value(), "control socket: cannot make " + folder.string() + ": " + ec.message()});
    const std::string path = (folder / fileName).string();
    // The terminating zero needs a place: with the 108 bytes of Linux, the longest path has 107.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path))
        return std::unexpected(Error{ENAMETOOLONG, "control socket: path too long: " + path});
    const sockaddr_un address = addressOf(path);

    struct stat st{};
    // lstat does not follow links, so a symbolic link with this name is refused even if it leads
    // to a socket.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return std::unexpected(Error{EEXIST, "control socket: " + path + " exists and is not a socket"});
        if (someoneListens(address))
            return std::unexpected(Error{EADDRINUSE, "control socket: another program listens on " + path});
        // bind fails on a name that exists, so the stale file has to go first.
        unlink(path.c_str());
    }

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(Error::fromErrno("control socket: socket"));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        auto error = Error::fromErrno("control socket: bind " + path);
        close(fd);
        return std::unexpected(error);
    }
    // Owner only; peers are checked by their user as well, which also covers
    // the moment between bind and chmod.
    if (chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || listen(fd, 8) != 0 || lstat(path.c_str(), &st) != 0) {
        // Taken before close() and unlink(), which may change errno.
        auto error = Error::fromErrno("control socket: " + path);
        close(fd);
        unlink(path.c_str());
        return std::unexpected(error);
    }

    auto server = std::make_shared<Server>();
    server->path = path;
    server->inode = st.st_ino;
    server->loop = loop;
    server->commands = std::move(commands);
    server->listenFd = fd;
    // Comes last, since the watch may fire on the loop's thread at once and needs the fields set
    // above.
    server->start(loop);
    return std::make_unique<ControlSocket>(std::move(server));
}

// A callback may still hold the server for a moment; shutdown() leaves it closed, so such a
// callback does nothing.
ControlSocket::~ControlSocket() { server_->shutdown(); }

// Needs no lock, as the path does not change after open().
const std::filesystem::path& ControlSocket::path() const { return server_->path; }

ControlSocket::Load ControlSocket::load() const {
    std::lock_guard lock(server_->mutex);
    Load load;
    load.connections = server_->connections.size();
    for (const auto& [fd, c] : server_->connections) load.bufferedBytes += c->in.size() + c->out.size();
    return load;
}

}  // namespace kestrilo::platform
