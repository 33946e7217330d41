#pragma once

#include <expected>
#include <filesystem>
#include <memory>

#include "platform/Error.h"
#include "platform/runtime/RunLoop.h"

namespace kestrilo::platform {

class ControlCommands;

// The simulated desktop's control socket: a Unix stream socket named
// "sim-control.sock" in a folder given to it (the program's data or runtime
// folder), readable and writable by its owner only, which takes one JSON
// command a line and answers each with one JSON line, in order
// (ControlCommands describes the lines). Only peers of the same user are
// served. All socket work runs on `loop`, in its common modes: a modal wait
// on that loop (a modal alert of the simulated desktop) keeps the socket
// served, so that it can answer the alert. The commands themselves run
// there too; what they hand to the loop in its default mode waits until the
// modal wait has ended.
//
// Limits: a line of at most 64 KiB and nesting of at most 32 levels (a
// longer line gets an error answer and the connection is closed), at most
// 16 connections at a time. A client that sends faster than it is answered,
// or does not read its answers, is closed once more than `maxPendingInput`
// bytes of its requests or `maxPendingOutput` bytes of its answers wait, so
// that one client cannot grow the program without bound. When all 16 places
// are taken, a new client takes the place of the one idle longest (no
// command of it being answered, nothing of it waiting); only when none is
// idle is the new client turned away.
class ControlSocket {
public:
    static constexpr const char* fileName = "sim-control.sock";
    static constexpr std::size_t maxLine = 64 * 1024;
    static constexpr int maxDepth = 32;
    static constexpr std::size_t maxConnections = 16;
    static constexpr std::size_t maxPendingInput = 1024 * 1024;
    static constexpr std::size_t maxPendingOutput = 1024 * 1024;

    // Fails when the folder cannot be made, the path is too long for a
    // socket, another program listens there, or something that is not a
    // socket has the name. A stale socket left by an ended program is replaced.
    static std::expected<std::unique_ptr<ControlSocket>, Error> open(const std::filesystem::path& folder,
                                                                     std::shared_ptr<RunLoop> loop,
                                                                     std::shared_ptr<ControlCommands> commands);

    // Stops listening, closes every connection and removes the socket file.
    // Any thread.
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    const std::filesystem::path& path() const;

    // How many clients are connected and how many bytes of their requests
    // and answers wait in the socket's buffers. Any thread.
    struct Load {
        std::size_t connections = 0;
        std::size_t bufferedBytes = 0;
    };
    Load load() const;

    struct Server;
    explicit ControlSocket(std::shared_ptr<Server> server) : server_(std::move(server)) {}

private:
    std::shared_ptr<Server> server_;
};

}  // namespace kestrilo::platform
