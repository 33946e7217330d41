/*
 * Carries named signals without further content between processes of one user, using datagram
 * sockets that appear as files in a shared folder. observe binds a socket whose file name starts
 * with the digest of the notification's name and has a run loop watch it; post scans the folder
 * for that prefix and sends the full name to each match. Observer::receive then checks the sender
 * and the name before it runs the handler. The returned Subscription owns the Observer, so ending
 * it stops the watch, closes the socket and removes its file.
 */
#include "platform/posix/SocketNotificationCenter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace kestrilo::platform {

namespace {

// False when the path and its closing zero byte do not fit. Linux gives sun_path 108 bytes, so a
// path of 107 bytes passes and one of 108 does not.
bool fill(sockaddr_un& address, const std::filesystem::path& path) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const auto& text = path.native();
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// One observer's socket, read on its loop.
struct Observer {
    int fd = -1;
    std::filesystem::path path;
    std::string name;
    std::function<void()> handler;
    SocketNotificationCenter::Report report;
    Subscription watch;

    ~Observer() {
        // The watch ends before the descriptor closes, as the system may give the same number to
        // another file while the loop still polls it.
        watch.cancel();
        if (fd >= 0) ::close(fd);
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }

    void receive() {
        for (;;) {
            // One byte more than the longest name: a datagram of 257 bytes arrives whole but
            // equals no observed name, and a longer one sets MSG_TRUNC. Both are refused.
            char data[SocketNotificationCenter::maxName + 1];
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
            iovec io{data, sizeof data};
            msghdr message{};
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t got = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (got < 0) return;  // nothing more waiting
            std::optional<ucred> sender;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
                    ucred credentials;
                    std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
                    sender = credentials;
                }
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                    // Descriptors nobody asked for: closed at once.
                    const auto count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                    for (std::size_t i = 0; i < count; ++i) {
                        int passed;
                        std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
                        ::close(passed);
                    }
                }
            }
            const std::string text(data, static_cast<std::size_t>(got));
            auto refuse = [&](const std::string& why) {
                if (report) report("notification: REFUSED a datagram on " + name + ": " + why);
            };
            if (!sender) {
                refuse("no credentials");
            } else if (sender->uid != ::getuid()) {
                refuse("from user " + std::to_string(sender->uid));
            } else if ((message.msg_flags & MSG_TRUNC) || text != name) {
                refuse("another name");
            } else if (handler) {
                handler();
            }
        }
    }
};

}  // namespace

SocketNotificationCenter::SocketNotificationCenter(std::filesystem::path runtimeFolder, Report report)
    : folder_(std::move(runtimeFolder) / "notify"), report_(std::move(report)) {
    ::mkdir(folder_.c_str(), 0700);
}

std::string SocketNotificationCenter::digest(const std::string& name) {
    // FNV-1a, 64 bits: short, stable file names whatever the name holds.
    std::uint64_t hash = 14695981039346656037ull;
    // Bytes are taken as unsigned; sign extension of values from 0x80 up would change the digest,
    // and poster and observer must compute the same one.
    for (unsigned char c : name) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

void SocketNotificationCenter::post(const std::string& name) {
    if (name.empty() || name.size() > maxName) return;
    // Two names may share a digest, so the prefix only narrows the choice; the receiver compares
    // the whole name.
    const std::string prefix = digest(name) + ".";
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
        const auto file = entry.path().filename().string();
        if (!file.starts_with(prefix) || !file.ends_with(".sock")) continue;
        sockaddr_un address;
        if (!fill(address, entry.path())) continue;
        // These are the real ids, matching the getuid that receive compares with.
        ucred credentials{::getpid(), ::getuid(), ::getgid()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof credentials)] = {};
        iovec io{const_cast<char*>(name.data()), name.size()};
        msghdr message{};
        message.msg_name = &address;
        message.msg_namelen = sizeof address;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_CREDENTIALS;
        // The length leaves out the padding at the end: on a 64-bit system 28 bytes for a 12-byte
        // ucred, in a control buffer of 32.
        c->cmsg_len = CMSG_LEN(sizeof credentials);
        std::memcpy(CMSG_DATA(c), &credentials, sizeof credentials);
        // Sending does not wait, so an observer whose queue is full misses this post. Such a
        // failure leaves its socket in place; only a refused connection removes the file.
        if (::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == ECONNREFUSED) {
            // Nobody reads there any more: an observer that ended without
            // removing its socket.
            std::filesystem::remove(entry.path(), error);
        }
    }
    ::close(fd);
}

// An empty Subscription is returned when the name is empty or too long, no loop is given, or the
// socket cannot be set up.
Subscription SocketNotificationCenter::observe(const std::string& name, std::shared_ptr<RunLoop> deliverOn,
                                               std::function<void()> handler) {
    if (name.empty() || name.size() > maxName || !deliverOn) return {};
    auto observer = std::make_shared<Observer>();
    observer->name = name;
    observer->handler = std::move(handler);
    observer->report = report_;
    // The counter keeps several observers of one name in this process apart. A file left by an
    // earlier process with the same number is unlinked below, as bind fails on an existing path.
    observer->path = folder_ / (digest(name) + "." + std::to_string(::getpid()) + "." + std::to_string(next_++) + ".sock");
    sockaddr_un address;
    if (!fill(address, observer->path)) return {};
    observer->fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (observer->fd < 0) return {};
    // Credentials are switched on before bind, so the socket asks for them before any sender can
    // find it.
    const int on = 1;
    ::setsockopt(observer->fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    ::unlink(observer->path.c_str());
    if (::bind(observer->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
    ::chmod(observer->path.c_str(), 0600);
    // The callback holds a weak reference, so it does not keep the observer alive after its
    // subscription ends. While receive runs, the locked copy does, even if the handler ends the
    // subscription.
    std::weak_ptr<Observer> weak = observer;
    observer->watch = deliverOn->watch(observer->fd, POLLIN, [weak](short) {
        if (auto held = weak.lock()) held->receive();
    });
    return Subscription([observer = std::move(observer)]() mutable { observer.reset(); });
}

}  // namespace kestrilo::platform
